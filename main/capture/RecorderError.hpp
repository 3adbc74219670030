/*
 * Gives each refusal or failure of a recording command both a kind that code can branch on and a
 * finished sentence for the client. Errors are built by the static functions, which pair the two,
 * and are thrown by value; catching them as std::exception still yields the text through what().
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace muvra {

// Why a recording command was refused or failed; what() is the text the client receives.
class RecorderError : public std::runtime_error {
 public:
  // A new kind needs a static function of its own below, since the constructor is private.
  enum class Kind {
    displayNotFound,
    writerFailed,
    permissionDenied,
    alreadyRecording,
    notRecording,
    alreadyPaused,
    notPaused,
    microphoneDenied,
    microphoneNotFound,
    cameraDenied,
    cameraNotFound,
  };

  static RecorderError displayNotFound(uint32_t displayId) {
    return {Kind::displayNotFound, "Display " + std::to_string(displayId) + " not found"};
  }
  // The reason goes into the text as it is, so callers replace an empty one beforehand, as the
  // recorder does with "unknown".
  static RecorderError writerFailed(const std::string& reason) {
    return {Kind::writerFailed, "Writer failed: " + reason};
  }
  static RecorderError permissionDenied() {
    return {Kind::permissionDenied, "Screen recording permission denied"};
  }
  static RecorderError alreadyRecording() {
    return {Kind::alreadyRecording, "Recording already in progress"};
  }
  static RecorderError notRecording() { return {Kind::notRecording, "No recording in progress"}; }
  static RecorderError alreadyPaused() { return {Kind::alreadyPaused, "The recording is already paused"}; }
  static RecorderError notPaused() { return {Kind::notPaused, "The recording is not paused"}; }
  static RecorderError microphoneDenied() {
    return {Kind::microphoneDenied,
            "Microphone access denied. Allow Muvra in System Settings \u203a Privacy & Security \u203a "
            "Microphone"};
  }
  static RecorderError microphoneNotFound() { return {Kind::microphoneNotFound, "No microphone found"}; }
  static RecorderError cameraDenied() {
    return {Kind::cameraDenied,
            "Camera access denied. Allow Muvra in System Settings \u203a Privacy & Security \u203a Camera"};
  }
  static RecorderError cameraNotFound() { return {Kind::cameraNotFound, "No camera found"}; }

  Kind kind() const { return kind_; }

 private:
  // Not explicit, which lets the functions above return a braced kind and message.
  RecorderError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

}  // namespace muvra
