#pragma once

#include <cstdint>
#include <memory>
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

// Every format but the picture ones: an H.264 video (4:2:0 High, BT.709, the job's bit rate; an odd
// side of the job is written one pixel shorter, its last column or row left out, which is logged) with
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
  // Converts the frame for the encoder; leaves a frame of another size than the video's, or one the
  // encoder crops itself (of an odd side), to write().
  void prepare(platform::ConstImageView frame, const platform::PixelRect& area,
               std::shared_ptr<const platform::PreparedVideo>& prepared,
               const platform::PreparedVideo* same) override;
  bool prepareStretched(const platform::StretchedYuv420& source, const platform::PixelRect& area,
                        std::shared_ptr<const platform::PreparedVideo>& prepared) override;
  // Throws as write() does.
  void writePrepared(std::shared_ptr<const platform::PreparedVideo> frame, std::int64_t index) override;
  // Waits for the audio pump and the encoder, then puts the file in place. Throws ExportFailure with
  // the pump's failure, or the writer's reason ("Cannot finish " + path when it gives none).
  void finish() override;

  // The presentation time of frame `index`, in nanoseconds (index / fps seconds, rounded).
  static std::int64_t frameTimeNs(std::int64_t index, std::int64_t fps);

 private:
  void append(platform::VideoFrame picture, std::int64_t index);
  void checkWriter(std::int64_t index) const;

  std::string path_;
  int width_;
  int height_;
  std::int64_t fps_;
  std::int64_t frameCount_;
  platform::FramePool buffers_;  // copies of written frames on their way to the encoder
  std::optional<platform::ReplacedFile> output_;
  std::unique_ptr<platform::MediaWriter> writer_;
  // After the writer, so that the pump stops before the writer it appends to goes.
  std::unique_ptr<AudioMixFeeder> audio_;
};

}  // namespace muvra
