#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "export/ExportAudio.hpp"
#include "export/ExportJob.hpp"
#include "export/FrameSink.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "platform/image/FramePool.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// Every format but the picture ones: an H.264 video (High profile, BT.709, the job's bit rate) with
// frame i shown at i / fps seconds and the track ending at frameCount / fps, plus the mixed AAC track
// when the job lists audio that can be mixed. The writer is not real time: write() waits while the
// encoder is behind instead of dropping frames. The file is written under a temporary name beside the
// output and replaces it only once finished: a failed or unfinished export leaves an existing output
// as it was, and nothing else.
class Mp4Sink : public FrameSink {
 public:
  // Builds the audio mix and starts the file. Throws ExportFailure "Invalid video size W x H", "Invalid
  // frame rate N" (the rate must fit 32 bits), "Cannot create <path>: <reason>", or the writer's or the
  // mixer's reason.
  explicit Mp4Sink(const ExportJob& job);
  ~Mp4Sink() override;

  // Throws ExportFailure with the writer's reason once it has failed, "Cannot allocate a frame buffer"
  // or "Cannot append frame " + index.
  void write(platform::ConstImageView frame, std::int64_t index) override;
  // Throws ExportFailure "Cannot allocate a frame buffer".
  std::shared_ptr<std::uint8_t> frameBuffer() override;
  void writeBuffer(std::shared_ptr<std::uint8_t> buffer, std::int64_t index) override;
  // Converts the frame for the encoder on the composing thread.
  void readyBuffer(const std::shared_ptr<std::uint8_t>& buffer) override;
  // Waits for the audio pump and the encoder, then puts the file in place. Throws ExportFailure with
  // the pump's failure, or the writer's reason ("Cannot finish " + path when it gives none).
  void finish() override;

  // The presentation time of frame `index`, in nanoseconds (index / fps seconds, rounded).
  static std::int64_t frameTimeNs(std::int64_t index, std::int64_t fps);

 private:
  platform::VideoFrame frameOf(std::shared_ptr<std::uint8_t> buffer) const;
  void append(std::shared_ptr<std::uint8_t> buffer, std::int64_t index);
  void checkWriter(std::int64_t index) const;

  std::string path_;
  int width_;
  int height_;
  std::int64_t fps_;
  std::int64_t frameCount_;
  platform::FramePool buffers_;  // frames on their way to the encoder, or composed in
  std::mutex preparing_;
  // Conversions made by readyBuffer(), by the buffer they were made of, until it is written.
  std::map<const std::uint8_t*, std::shared_ptr<const platform::PreparedVideo>> prepared_;
  std::optional<platform::ReplacedFile> output_;
  std::unique_ptr<platform::MediaWriter> writer_;
  // After the writer, so that the pump stops before the writer it appends to goes.
  std::unique_ptr<AudioMixFeeder> audio_;
};

}  // namespace muvra
