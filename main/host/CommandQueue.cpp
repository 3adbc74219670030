/*
 * Carries a decoded command from its name to a reply: the handler picks a branch, the branch
 * builds a payload or throws, and the catch clauses turn a throw into an error reply. Helpers
 * therefore check their own required fields and throw with the text the caller will read.
 * Recording commands all drive the one shared recorder. Ending a recording is handed to a detached
 * thread, so that the wait for it can be given up.
 */
#include "host/CommandQueue.hpp"

#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/Output.hpp"
#include "base/Timeout.hpp"
#include "capture/ScreenRecorder.hpp"
#include "capture/Screens.hpp"
#include "capture/Screenshot.hpp"
#include "overlay/SelectionOverlay.hpp"
#include "services/Cameras.hpp"
#include "services/Enumerate.hpp"
#include "services/Microphones.hpp"
#include "services/Permissions.hpp"

namespace muvra {
namespace {

// Where a window is now, in Quartz global points; the kind of the target is not looked at.
Payload windowFrame(const Command& command) {
  // Both tests are needed, since a display target is present but carries no window id.
  if (!command.target || !command.target->windowId)
    throw std::runtime_error("window-frame requires a window target");
  // The window list comes from the display server, which may stop answering.
  const uint32_t windowId = *command.target->windowId;
  auto bounds = withTimeout<std::optional<platform::Rect>>(
      Enumerate::timeout, "The display server", [windowId] { return Screens::windowBounds(windowId); });
  // A window without bounds is an ordinary reply, not an error, so the caller can tell it from a
  // bad request.
  if (!bounds) return {{"gone", true}};
  return {
      {"frame", {{"x", bounds->x}, {"y", bounds->y}, {"width", bounds->width}, {"height", bounds->height}}}};
}

Payload screenshot(const Command& command) {
  if (!command.target || !command.output) throw std::runtime_error("screenshot requires target and output");
  return Screenshot::take(ScreenshotJob{*command.target, *command.output});
}

// The user picks a target on screen; the run takes place on the main loop while this thread waits.
Payload select(const Command& command, std::stop_token parentGone) {
  if (!command.select) throw std::runtime_error("select requires select");
  auto target = SelectionOverlay::select(*command.select, std::move(parentGone));
  if (!target) return {{"cancelled", true}};
  return {{"target", target->encode()}};
}

}  // namespace

CommandQueue::CommandQueue(ExitProcess exitProcess, std::shared_ptr<ScreenRecorder> recorder)
    : exitProcess_(std::move(exitProcess)), recorder_(std::move(recorder)) {
  // _exit runs no static destructors or exit handlers, so threads still running are not left using
  // destroyed objects.
  if (!exitProcess_) exitProcess_ = [](int status) { ::_exit(status); };
  if (!recorder_) recorder_ = std::make_shared<ScreenRecorder>();
}

Payload CommandQueue::start(const Command& command) {
  static const char* const missing = "start requires a target (or displayId) and output";
  CaptureTarget target;
  // An explicit target wins when both are sent; a bare displayId is shorthand for a display
  // target.
  if (command.target) {
    target = *command.target;
  } else if (command.displayId) {
    target.kind = "display";
    target.displayId = command.displayId;
  } else {
    throw std::runtime_error(missing);
  }
  if (!command.output) throw std::runtime_error(missing);
  // Absent options mean no system audio and no excluded windows, while the microphone and camera
  // ids are passed on still optional.
  auto started =
      recorder_->start(target, *command.output, command.systemAudio.value_or(false), command.micDeviceId,
                       command.cameraDeviceId, command.excludeWindowIds.value_or(std::vector<uint32_t>{}));
  return {{"path", started.path}, {"width", started.width}, {"height", started.height}};
}

Payload CommandQueue::cursor(const Command& command) {
  // This tests presence, not value, so a pointer at 0, 0 is accepted.
  if (!command.x || !command.y) throw std::runtime_error("cursor requires x and y");
  auto action = CursorTracker::pointerAction(command.action.value_or("move"));
  if (!action) throw std::runtime_error("cursor action must be move, click or type");
  return recorder_->moveCursor(*command.x, *command.y, *action, command.durationMs);
}

Payload CommandQueue::permission(const Command& command) {
  bool preflight;
  // With a request, the probe below runs whatever the preflight says, so the reply can hold
  // screenRecording true beside a false preflight. Without one, a false preflight answers at once
  // and the probe is skipped.
  if (command.request.value_or(false)) {
    Permissions::requestScreenCapture();
    preflight = Permissions::preflightScreenCapture();
  } else {
    preflight = Permissions::preflightScreenCapture();
    if (!preflight) {
      return {{"screenRecording", false},
              {"screenRecordingPreflight", false},
              {"accessibility", Permissions::accessibilityTrusted()}};
    }
  }
  bool probe = Permissions::probeScreenCapture();
  return {{"screenRecording", probe},
          {"screenRecordingPreflight", preflight},
          {"accessibility", Permissions::accessibilityTrusted()}};
}

void CommandQueue::finishRecording(std::chrono::duration<double> limit) {
  // The promise is shared because the thread may set it after this call has timed out and
  // returned. A future from std::async would not do here: its destructor waits for the task, which
  // would defeat the limit.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The thread keeps the recorder; when it takes too long the process ends under it.
  std::thread([recorder = recorder_, done] {
    try {
      recorder->stopIfRecording();
    } catch (const std::exception& error) {
      log(std::string("the recording could not be finished: ") + error.what());
    }
    // Reached after a logged failure too, so a recording that fails to finish does not use up the
    // whole limit.
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready)
    log("the recording was not finished in time; its files keep what they hold");
}

void CommandQueue::handle(const Command& command) {
  const std::string& name = command.cmd;
  try {
    Payload payload = Payload::object();
    if (name == "ping") {
      payload["pong"] = true;
    } else if (name == "permission") {
      payload = permission(command);
    } else if (name == "list-displays") {
      payload["displays"] = Enumerate::displays();
    } else if (name == "screenshot") {
      payload = screenshot(command);
    } else if (name == "select") {
      payload = select(command, parentGone_.get_token());
    } else if (name == "list-microphones") {
      payload["microphones"] = Microphones::list();
    } else if (name == "list-cameras") {
      payload["cameras"] = Cameras::list();
    } else if (name == "list-windows") {
      payload["windows"] = Enumerate::windows();
    } else if (name == "window-frame") {
      payload = windowFrame(command);
    } else if (name == "start") {
      payload = start(command);
    } else if (name == "cursor") {
      payload = cursor(command);
    } else if (name == "pause") {
      payload = recorder_->pause();
    } else if (name == "resume") {
      payload = recorder_->resume();
    } else if (name == "stop") {
      payload = recorder_->stop();
    } else if (name == "quit") {
      // The order matters: the recording is finished or given up first, then the reply is written,
      // and the exit comes last because nothing can be written after it.
      finishRecording();
      reply(command.id);
      exitProcess_(0);
      // An exitProcess passed in may return, and without this return the shared reply below would
      // answer a second time.
      return;
    } else {
      replyError(command.id, "unknown command: " + name);
      return;
    }
    reply(command.id, std::move(payload));
  } catch (const std::exception& error) {
    replyError(command.id, error.what());
  } catch (...) {
    // Nothing thrown by a command may escape, since an exception leaving a thread's function ends
    // the process.
    replyError(command.id, "unexpected failure");
  }
}

}  // namespace muvra
