/*
 * Turns a splice job into finished media files: still clips first, then the camera video, then the
 * audio tracks. The camera and audio builders work in two passes: the first turns segments into a
 * gapless list of parts counted in whole ticks or audio frames, the second walks that list and
 * feeds a media writer. A segment with missing or impossible values therefore fails before its
 * output is opened. Each output is written through a replacement file that is committed after the
 * writer has finished. The small helpers turn lower-level exceptions into ExportFailure with a
 * message that suits the job.
 */
#include "jobs/Splicer.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/ExportFailure.hpp"
#include "capture/SourceVideo.hpp"
#include "capture/SourceVideoTrack.hpp"
#include "export/ExportAudio.hpp"
#include "export/SourceTimeline.hpp"
#include "export/VideoFrames.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "platform/image/ImageFile.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/media/AudioDecoder.hpp"
#include "platform/memory/LargeBlocks.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

// 600 divides evenly by the 60 fps frame rate and into the 48 kHz sample rate: a frame is exactly
// 10 ticks and a tick exactly 80 audio frames. Once a time is in ticks, frame and sample positions
// follow without further rounding.
constexpr std::int64_t kTimescale = 600;
constexpr std::int64_t kFrameTicks = 10;  // 1/60 s
// The same 1/60 s as kFrameTicks, but in milliseconds, for arithmetic done before a time is
// rounded to ticks.
constexpr double kFrameMs = 16.666666666666668;
constexpr int kCameraFps = 60;
constexpr std::int64_t kAudioFramesPerTick = platform::AudioDecoder::kSampleRate / kTimescale;
// A tenth of a second of audio at 48 kHz, the most that is decoded and appended in one step.
constexpr std::int64_t kChunkFrames = 4800;
constexpr double kProgressSeconds = 0.1;
// Far beyond any recording (about 470 years), and safe to scale to nanoseconds.
constexpr double kMostTicks = 9e12;
// Also the message for a still clip whose duration cannot be expressed in ticks.
const char* const kBadVideo = "Bad video segment in the splice job";
const char* const kBadAudio = "Bad audio segment in the splice job";

// round(ms × 600 / 1000), halves away from zero; nothing for a value no file can hold.
std::optional<std::int64_t> ticksOf(double ms) {
  // 25 ms gives 15 ticks; 1 ms gives 0.6, which rounds to 1. The range check has to come before
  // the cast, because converting NaN, infinity or an oversized double to an integer is undefined.
  const double value = std::round(ms * kTimescale / 1000);
  if (!std::isfinite(value) || std::abs(value) > kMostTicks) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The throwing form of ticksOf; `bad` is the whole message, so each caller says which kind of
// segment was at fault.
std::int64_t ticks(double ms, const char* bad) {
  const auto value = ticksOf(ms);
  if (!value) throw ExportFailure(bad);
  return *value;
}

std::int64_t nanoseconds(std::int64_t ticks) {
  // The product needs 128 bits: in 64 it would overflow beyond about 9.2e9 ticks, roughly 178
  // days. Half the divisor is added with the sign of the value, so halves round away from zero: 10
  // ticks become 16,666,667 ns.
  const __int128 scaled = static_cast<__int128>(ticks) * 1'000'000'000;
  return static_cast<std::int64_t>((scaled + (scaled >= 0 ? kTimescale / 2 : -kTimescale / 2)) / kTimescale);
}

// The part of [start, start + length) that lies in [0, available): its start and length (0 for none).
std::pair<std::int64_t, std::int64_t> clipped(std::int64_t start, std::int64_t length,
                                              std::int64_t available) {
  // With start -300, length 900 and 1200 available, the result is start 0 and length 600: what
  // lies before the file is cut off, not shifted. A negative length counts as zero, and a start
  // beyond the end gives length 0 through the last max.
  const std::int64_t from = std::max<std::int64_t>(start, 0);
  const std::int64_t to = std::min(start + std::max<std::int64_t>(length, 0), available);
  return {from, std::max<std::int64_t>(0, to - from)};
}

platform::Image readPicture(const std::string& path) {
  try {
    return platform::readImage(path);
  } catch (const std::exception&) {
    throw ExportFailure("Cannot read image " + lastPathComponent(path));
  }
}

// A size in whole pixels: truncated, with a hair of tolerance for scales that land a little below a
// whole number.
int wholePixels(double value) {
  // Written as a negated comparison so that NaN gives 0 too. The cap keeps the cast to int defined
  // for huge sizes, and the added 1e-9 lets 639.9999999999 count as 640.
  if (!(value > 0)) return 0;
  return static_cast<int>(std::min(std::trunc(value + 1e-9), double(INT_MAX)));
}

// The picture scaled to fit the canvas, centred on opaque black.
std::shared_ptr<const platform::Image> fitted(platform::ConstImageView picture, int width, int height) {
  // The canvas starts out black, so an empty picture simply yields a black frame, and a picture of
  // another shape gets black bars beside or above it.
  auto canvas = std::make_shared<platform::Image>(width, height, platform::Rgba{0, 0, 0, 255});
  if (!picture.empty()) {
    const platform::Affine place =
        aspectFit({double(picture.width()), double(picture.height())}, {double(width), double(height)});
    platform::draw(picture, *canvas, place);
  }
  return canvas;
}

// An upright picture of the canvas's size, converted for the encoder a band of rows at a time, each band
// while the processor still holds its colours, through `rows` (kept for the next picture): the same
// planes as converting its whole raster. Nothing where the picture converts only whole.
std::shared_ptr<const platform::PreparedVideo> preparedInBands(const platform::VideoPicture& picture,
                                                               const platform::MediaWriter& writer,
                                                               platform::Image& rows) {
  constexpr int kBandRows = 32;
  const int width = picture.width(), height = picture.height();
  // The buffer is reallocated just when the size changes. It may start unfilled because each band
  // is written by writeRows before the writer reads it.
  if (rows.width() != width || rows.height() != height) rows = platform::Image::unfilled(width, height);
  platform::VideoFrame frame = platform::VideoFrame::borrowing(rows.view());
  for (int top = 0; top < height; top += kBandRows) {
    // The last band takes what is left: 1080 rows make 33 bands of 32 and one of 24.
    const platform::PixelRect band{0, top, width, std::min(kBandRows, height - top)};
    // A null result, here or after the conversion, tells buildCamera to take the whole-picture
    // path instead; it is not an error.
    if (!picture.writeRows(top, rows.region(band))) return nullptr;
    writer.prepareVideo(frame, band, nullptr);
    if (!frame.prepared) return nullptr;
  }
  return std::move(frame.prepared);
}

// Opens a writer, with `otherwise` for a reason-less failure.
std::unique_ptr<platform::MediaWriter> openWriter(const platform::MediaWriterSettings& settings,
                                                  const std::string& otherwise) {
  try {
    return platform::openMediaWriter(settings);
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, otherwise));
  }
}

// For use after an append returned false: the writer's own reason if it has one that is not empty,
// else the caller's text.
std::string writerFailure(const platform::MediaWriter& writer, const std::string& otherwise) {
  const auto failure = writer.failure();
  return failure && !failure->empty() ? *failure : otherwise;
}

// The message names the output as the job gave it, since the path actually written to belongs to
// the replacement file.
platform::ReplacedFile replacing(const std::string& output) {
  try {
    return platform::ReplacedFile(output);
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot write " + output + ": " + error.what());
  }
}

void commit(platform::ReplacedFile& file, const std::string& output) {
  try {
    file.commit();
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot write " + output + ": " + error.what());
  }
}

// A stretch of the camera timeline: a piece of a file, or a picture (a still or a black gap).
struct CameraPart {
  // Parts follow one another without gaps or overlaps, and empty ones are not stored, so each
  // covers [at, at + length) and the last one ends at the total length.
  std::int64_t at = 0;  // ticks on the timeline
  std::int64_t length = 0;
  std::string path;  // empty for a picture
  // In ticks from the start of the file; together with `at` it maps a timeline tick to a file
  // time.
  std::int64_t fileStart = 0;
  std::shared_ptr<const platform::Image> picture;  // already fitted to the canvas
};

// A stretch of an audio track: a piece of a file, or silence.
struct AudioPart {
  std::string path;            // empty for silence
  std::int64_t fileStart = 0;  // frames at 48 kHz
  std::int64_t frames = 0;
};

}  // namespace

// The work folder is created in run, so a clip cannot be written into it before then.
Splicer::Splicer(SpliceJob job) : job_(std::move(job)), workDir_("muvra-splice-") {}

Payload Splicer::run() {
  // Paths are gathered from the whole job first, so that an output clashing with an input of a
  // different part, such as an audio track overwriting the camera's source, is refused before any
  // file is written.
  std::vector<std::string> inputs, outputs;
  for (const SpliceStillJob& still : job_.stills.value_or(std::vector<SpliceStillJob>{})) {
    inputs.push_back(still.image);
    outputs.push_back(still.output);
  }
  if (job_.camera) {
    outputs.push_back(job_.camera->output);
    for (const SpliceVideoSegment& segment : job_.camera->segments) {
      if (segment.path) inputs.push_back(*segment.path);
      if (segment.image) inputs.push_back(*segment.image);
    }
  }
  for (const SpliceAudioJob& audio : job_.audio) {
    outputs.push_back(audio.output);
    for (const SpliceAudioSegment& segment : audio.segments) {
      if (segment.path) inputs.push_back(*segment.path);
    }
  }
  try {
    for (const std::string& output : outputs) platform::refuseOutputAmongInputs(output, inputs);
    // Created after the path checks, so a refused job leaves no folder to remove.
    workDir_.create();
  } catch (const std::exception& error) {
    throw ExportFailure(error.what());
  }

  Payload entries = Payload::array();
  try {
    for (const SpliceStillJob& still : job_.stills.value_or(std::vector<SpliceStillJob>{}))
      entries.push_back(renderStill(still, double(job_.width), double(job_.height)));
    // The share of the progress already used up. With a camera and two audio tracks the tracks
    // report 0.9 and 1.0; without a camera they report 0.5 and 1.0.
    double base = 0;
    if (job_.camera) {
      const double width = double(job_.camera->width.value_or(job_.width));
      const double height = double(job_.camera->height.value_or(job_.height));
      buildCamera(
          *job_.camera,
          [](double f) {
            emitEvent("progress", {{"ratio", 0.8 * f}});
          },
          width, height);
      base = 0.8;
    }
    const std::size_t count = job_.audio.size();
    for (std::size_t i = 0; i < count; ++i) {
      buildAudio(job_.audio[i]);
      emitEvent("progress", {{"ratio", double(i + 1) / double(count) * (1 - base) + base}});
    }
  } catch (...) {
    // The folder is removed on this path as well as on success, and the original exception goes on
    // to the caller.
    workDir_.remove();
    throw;
  }
  workDir_.remove();
  return entries;
}

std::string Splicer::writeStillClip(const platform::Image& picture, double durationMs) {
  // The random name keeps the clips of several stills apart in the shared work folder.
  const std::string path = workDir_.path() + "/still-" + platform::randomUuid() + ".mp4";
  platform::MediaWriterSettings settings;
  settings.path = path;
  settings.realTime = false;
  platform::VideoTrackSettings video;
  video.width = picture.width();
  video.height = picture.height();
  video.bt709 = true;
  settings.video = video;
  auto writer = openWriter(settings, "Cannot write the still frame");

  // The writer is given a shared picture while the caller's is just a reference, so one copy is
  // made and used for both frames.
  const auto frame = std::make_shared<const platform::Image>(platform::Image::copyOf(picture.view()));
  std::vector<std::int64_t> times = {0};
  // A 1000 ms still gets frames at ticks 0 and 590 and ends at 600. For a still of one frame or
  // less this is zero or negative, and the frame at 0 stands alone, as two frames at the same time
  // would not make a valid sequence.
  const std::int64_t second = ticks(durationMs - kFrameMs, kBadVideo);
  if (second > 0) times.push_back(second);
  writer->startSession(0);
  for (std::int64_t tick : times) {
    if (!writer->appendVideo(platform::VideoFrame::of(frame, nanoseconds(tick))))
      throw ExportFailure(writerFailure(*writer, "Cannot write the still frame"));
  }
  try {
    writer->finish(nanoseconds(ticks(durationMs, kBadVideo)));
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot finish the still frame"));
  }
  return path;
}

Payload Splicer::renderStill(const SpliceStillJob& still, double width, double height) {
  platform::Image picture = readPicture(still.image);
  // The 1.0 in the list keeps small pictures from being enlarged. A 4000 × 3000 picture in 1920 ×
  // 1080 bounds has ratios 0.48 and 0.36, so it becomes 1440 × 1080.
  const double scale = std::min({1.0, width / double(picture.width()), height / double(picture.height())});
  if (scale < 1) {
    picture = platform::scaled(picture, wholePixels(picture.width() * scale),
                               wholePixels(picture.height() * scale));
  }
  const std::string clip = writeStillClip(picture, still.durationMs);
  platform::ReplacedFile output = replacing(still.output);
  try {
    // The finished clip is moved to the replacement's path, not onto the output itself; the output
    // changes at the commit below.
    platform::moveFile(clip, output.path());
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot move " + clip + " to " + still.output + ": " + error.what());
  }
  commit(output, still.output);
  // The clip leaves out an odd last column or row (H.264 4:2:0 takes even sizes only).
  return {{"output", still.output}, {"width", picture.width() / 2 * 2}, {"height", picture.height() / 2 * 2}};
}

void Splicer::buildCamera(const SpliceVideoJob& camera, const std::function<void(double)>& progress,
                          double width, double height) {
  platform::keepLargeBlocks();
  // Pictures are fitted into the even size that the H.264 4:2:0 video can have.
  const int canvasWidth = wholePixels(width) / 2 * 2, canvasHeight = wholePixels(height) / 2 * 2;
  // Turns a failure to make or fill the canvas into a message about the size. Reading a picture
  // happens in the argument, outside this try, so an unreadable image keeps its own message.
  const auto canvas = [&](platform::ConstImageView picture) {
    try {
      return fitted(picture, canvasWidth, canvasHeight);
    } catch (const std::exception&) {
      throw ExportFailure("Invalid video size " + std::to_string(canvasWidth) + " x " +
                          std::to_string(canvasHeight));
    }
  };

  std::vector<CameraPart> parts;
  std::int64_t cursor = 0;
  std::shared_ptr<const platform::Image> black;
  for (const SpliceVideoSegment& segment : camera.segments) {
    CameraPart part;
    part.at = cursor;
    if (segment.image && segment.durationMs) {
      part.length = std::max<std::int64_t>(0, ticks(*segment.durationMs, kBadVideo));
      part.picture = canvas(readPicture(*segment.image));
    } else if (segment.blankMs) {
      part.length = std::max<std::int64_t>(0, ticks(*segment.blankMs, kBadVideo));
      // One black canvas serves all gaps and missing frames. The loop below compares canvases by
      // pointer, so neighbouring black stretches also share one conversion.
      if (!black) black = canvas({});
      part.picture = black;
    } else if (segment.path && segment.fromMs && segment.toMs) {
      const MediaInfo info = MediaInfo::read(*segment.path);
      if (!info.video) throw ExportFailure("No video track in " + lastPathComponent(*segment.path));
      const std::int64_t available = ticks(double(info.durationMs), kBadVideo);
      // The length is rounded from the difference, not taken between two rounded ends: 1 ms to 2
      // ms is 0.6 ticks and gives 1, while both ends round to tick 1 and would give 0.
      const auto [start, length] = clipped(ticks(*segment.fromMs, kBadVideo),
                                           ticks(*segment.toMs - *segment.fromMs, kBadVideo), available);
      part.path = *segment.path;
      part.fileStart = start;
      part.length = length;
    } else {
      throw ExportFailure(kBadVideo);
    }
    // A piece that lies wholly outside its file adds nothing.
    if (part.length <= 0) continue;
    cursor += part.length;
    parts.push_back(std::move(part));
  }

  const std::string& output = camera.output;
  platform::ReplacedFile file = replacing(output);
  platform::MediaWriterSettings settings;
  settings.path = file.path();
  settings.fd = file.fd();
  settings.shownPath = output;
  settings.realTime = false;
  settings.video = sourceVideoTrack(SourceVideo::settings(canvasWidth, canvasHeight, kCameraFps));
  auto writer = openWriter(settings, "Cannot write " + lastPathComponent(output));
  writer->startSession(0);

  // One reader per file, so several pieces of the same file share it.
  std::map<std::string, std::unique_ptr<VideoFrames>> readers;
  platform::Image rows;  // what pictures converted in bands pass through
  // The picture appended last, converted for the encoder once: a 30 fps piece shows each of its
  // pictures twice, a still or a gap one picture for all its frames. A picture converted in bands
  // has no canvas.
  struct Shown {
    const VideoFrames* reader = nullptr;
    platform::MediaTime time;
    std::shared_ptr<const platform::Image> canvas;
    std::shared_ptr<const platform::PreparedVideo> prepared;
  } shown;
  const double total = std::max(0.001, double(cursor) / kTimescale);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> reported;
  std::size_t index = 0;
  try {
    // Frames sit on a fixed 10-tick grid, whatever the part lengths. A part may fall between two
    // grid points: with parts ending at 14, 18 and 40, tick 10 shows the first and tick 20 the
    // third. That is why the index advances in a loop; it stops in range because tick stays below
    // the end of the last part.
    for (std::int64_t tick = 0; tick < cursor; tick += kFrameTicks) {
      while (parts[index].at + parts[index].length <= tick) ++index;
      const CameraPart& part = parts[index];
      if (part.picture) {
        // Clearing the reader here matters as much as setting the canvas: the next frame from a
        // file then counts as new, even if it has the same time as the last one shown.
        if (shown.canvas != part.picture) shown = {nullptr, {}, part.picture, nullptr};
      } else {
        auto& reader = readers[part.path];
        if (!reader) reader = std::make_unique<VideoFrames>(part.path);
        // For a piece starting at file tick 600 and placed at 300, timeline tick 310 is file tick
        // 610, or about 1016.7 ms.
        const double ms = double(part.fileStart + tick - part.at) * 1000 / kTimescale;
        const std::optional<platform::VideoPicture> frame = reader->frame(ms);
        if (!frame) {
          // Where the file has no picture for this time, black takes its place, so the video keeps
          // its length and stays in step with the audio.
          if (!black) black = canvas({});
          if (shown.canvas != black) shown = {nullptr, {}, black, nullptr};
        } else if (shown.reader != reader.get() || shown.time != frame->time()) {
          // The old canvas and planes must go before the new ones are tried, or a null result from
          // the band conversion could not be told from a leftover.
          shown = {reader.get(), frame->time(), nullptr, nullptr};
          // Bands are copied row by row with no turning or scaling, so this path takes just
          // upright pictures that already have the canvas's size.
          if (reader->orientation() == Orientation::up && frame->width() == canvasWidth &&
              frame->height() == canvasHeight)
            shown.prepared = preparedInBands(*frame, *writer, rows);
          if (!shown.prepared) {
            std::shared_ptr<const platform::Image> decoded = frame->image();
            if (reader->orientation() != Orientation::up) {
              decoded =
                  std::make_shared<const platform::Image>(upright(decoded->view(), reader->orientation()));
            }
            // A picture of the right size is used as it is; drawing it onto a canvas would be an
            // extra copy.
            shown.canvas = decoded->width() == canvasWidth && decoded->height() == canvasHeight
                               ? decoded
                               : canvas(decoded->view());
          }
        }
      }
      platform::VideoFrame out;
      if (shown.canvas) {
        out = platform::VideoFrame::of(shown.canvas, nanoseconds(tick));
        // Converted at the picture's first frame and kept, so its later frames reuse the planes.
        if (!shown.prepared) {
          writer->prepareVideo(out);
          shown.prepared = out.prepared;
        }
      } else {
        // There are no pixels to hand over for a picture converted in bands: the frame carries its
        // size, format and time, and the planes assigned below.
        out.order = platform::PixelOrder::rgba;
        out.width = canvasWidth;
        out.height = canvasHeight;
        out.ptsNs = nanoseconds(tick);
      }
      out.prepared = shown.prepared;
      if (!writer->appendVideo(std::move(out)))
        throw ExportFailure(writerFailure(*writer, "Cannot write a frame"));
      const Clock::time_point now = Clock::now();
      // The first frame reports at once, since nothing has been reported yet; after that, reports
      // are at least a tenth of a second apart.
      if (!reported || now - *reported >= std::chrono::duration<double>(kProgressSeconds)) {
        reported = now;
        progress(std::min(double(tick) / kTimescale / total, 1.0));
      }
    }
  } catch (...) {
    for (auto& [path, reader] : readers) reader->cancel();
    throw;
  }
  for (auto& [path, reader] : readers) reader->cancel();
  try {
    // The end is given explicitly because the timeline need not end on the frame grid: with 605
    // ticks the last frame starts at 600 and is shown for 5.
    writer->finish(nanoseconds(cursor));
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot finish " + lastPathComponent(output)));
  }
  commit(file, output);
  progress(1);
}

void Splicer::buildAudio(const SpliceAudioJob& audio) {
  const std::string& output = audio.output;
  std::vector<AudioPart> parts;
  std::int64_t total = 0;
  // Zero and negative lengths are dropped here, so callers need not check, and `total` stays the
  // exact sum of the stored parts.
  const auto add = [&](AudioPart part) {
    if (part.frames <= 0) return;
    total += part.frames;
    parts.push_back(std::move(part));
  };
  for (const SpliceAudioSegment& segment : audio.segments) {
    if (segment.silenceMs) {
      // 250 ms is 150 ticks, which makes 12,000 frames.
      add({{}, 0, ticks(*segment.silenceMs, kBadAudio) * kAudioFramesPerTick});
    } else if (segment.path && segment.fromMs && segment.toMs) {
      const MediaInfo info = MediaInfo::read(*segment.path);
      const std::int64_t length = ticks(*segment.toMs - *segment.fromMs, kBadAudio);
      // A file without sound still takes up the time asked for, as silence, so that what follows
      // is not pulled forward. The length is not clipped to the file in this case.
      if (!info.audio) {
        add({{}, 0, length * kAudioFramesPerTick});
        continue;
      }
      // From 9 s to 12 s of a 10 s file: start 5400, length 1800 and 6000 available give 600 ticks
      // of sound, and the next part adds 1200 ticks of silence.
      const auto [start, sound] =
          clipped(ticks(*segment.fromMs, kBadAudio), length, ticks(double(info.durationMs), kBadAudio));
      add({*segment.path, start * kAudioFramesPerTick, sound * kAudioFramesPerTick});
      // The piece keeps its length: silence makes up what the file lacks.
      add({{}, 0, (length - sound) * kAudioFramesPerTick});
    } else {
      throw ExportFailure(kBadAudio);
    }
  }
  const std::string cannotExport = "Cannot export " + lastPathComponent(output);
  // Checked before the output is opened, so a track with nothing in it leaves an existing file
  // alone.
  if (total <= 0) throw ExportFailure(cannotExport);

  platform::ReplacedFile file = replacing(output);
  platform::MediaWriterSettings settings;
  settings.path = file.path();
  settings.fd = file.fd();
  settings.shownPath = output;
  settings.container = "ipod";
  settings.realTime = false;
  settings.audio = AudioMixFeeder::inputSettings();
  auto writer = openWriter(settings, cannotExport);
  writer->startSession(0);

  std::map<std::string, std::unique_ptr<platform::AudioDecoder>> decoders;
  std::int64_t written = 0;
  for (const AudioPart& part : parts) {
    for (std::int64_t done = 0; done < part.frames;) {
      // Chunks do not span parts: a part of 12,000 frames goes out as 4800, 4800 and 2400.
      const std::int64_t frames = std::min(kChunkFrames, part.frames - done);
      platform::AudioChunk chunk;
      chunk.sampleRate = platform::AudioDecoder::kSampleRate;
      chunk.channels = platform::AudioDecoder::kChannels;
      // Derived from the running frame count rather than by adding up chunk durations, so rounding
      // errors do not build up over a long track. The 128-bit product avoids an overflow after
      // about 53 hours.
      chunk.timing.ptsNs = static_cast<std::int64_t>(static_cast<__int128>(written) * 1'000'000'000 /
                                                     platform::AudioDecoder::kSampleRate);
      // Zeroed samples are already silence, so a part without a path needs no further work.
      chunk.samples.assign(std::size_t(frames) * platform::AudioDecoder::kChannels, 0.0f);
      if (!part.path.empty()) {
        try {
          auto& decoder = decoders[part.path];
          if (!decoder) decoder = std::make_unique<platform::AudioDecoder>(part.path);
          decoder->read(part.fileStart + done, chunk.samples);
        } catch (const std::exception& error) {
          throw ExportFailure(reasonOr(error, cannotExport));
        }
      }
      if (!writer->appendAudio(std::move(chunk))) throw ExportFailure(writerFailure(*writer, cannotExport));
      done += frames;
      written += frames;
    }
  }
  try {
    // By now `written` equals `total`, so the track ends exactly where the last chunk does.
    writer->finish(static_cast<std::int64_t>(static_cast<__int128>(total) * 1'000'000'000 /
                                             platform::AudioDecoder::kSampleRate));
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, cannotExport));
  }
  commit(file, output);
}

}  // namespace muvra
