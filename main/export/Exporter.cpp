#include "export/Exporter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

#include "base/ExportFailure.hpp"
#include "base/Output.hpp"
#include "export/FrameComposer.hpp"
#include "export/FrameLayers.hpp"
#include "export/FramePlan.hpp"
#include "export/ScreenRows.hpp"
#include "platform/Cores.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/image/ImageFile.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/loop/SerialQueue.hpp"
#include "platform/memory/HugePages.hpp"
#include "platform/memory/LargeBlocks.hpp"

namespace muvra {

namespace {

using platform::Affine;
using platform::ConstImageView;
using platform::Image;
using platform::ImageView;
using platform::PixelRect;

}  // namespace

Exporter::Exporter(ExportJob job, VideoFrames::DecoderFactory openDecoder,
                   const std::filesystem::path& glassLibrary, VideoFrames::DecoderFactory openCamera)
    : job_(std::move(job)), resources_(job_, std::move(openDecoder), glassLibrary, std::move(openCamera)) {}

// The pictures of one run that every frame reads: the black canvas and, with a stage, its pictures
// placed on the output canvas.
struct Exporter::Stage {
  PixelRect bounds;  // the canvas
  Image black;       // only for jobs with frames without a screen
  ConstImageView backdrop;
  ConstImageView cardMask;
  ConstImageView foreground;  // empty without one
  PixelRect cardBox;          // where the card mask lets the screen through; the backdrop elsewhere
  // Where the screen is drawn: the card box and the screen area, widened to even rows and columns so
  // that it converts to 4:2:0 on its own. The canvas around it shows the still picture.
  PixelRect screenBox;
  MaskRuns cardRuns;  // the card mask, for blending
  // For each row of the frame, the card mask's longest opaque run (see opaqueRun); empty without a
  // stage.
  std::vector<std::pair<int, int>> opaqueRuns;
  // The rows from the first to the last that the card mask is opaque on anywhere, narrowed to even ones:
  // a band that they start or end in is taken in parts, as the screen may show alone on these rows.
  std::pair<int, int> opaqueRows;
  PixelRect foregroundBox;         // where the foreground covers anything
  std::optional<Image> placed[3];  // stage pictures of another size than the canvas, placed on one
  // The backdrop with the foreground over it, as every frame shows it around the screen box; empty
  // where the screen box covers the canvas. Its part around the screen box is converted once for a sink
  // that converts frames.
  ConstImageView still;
  Image stillPicture;  // the still when it is not the backdrop itself
  std::shared_ptr<const platform::PreparedVideo> stillPrepared;
};

// What a frame reads from the readers and the motion files, held while it is composed.
struct Exporter::FrameInputs {
  std::optional<SourcePicture> screen;  // absent without a time
  std::optional<platform::VideoPicture> camera;
  std::shared_ptr<const Image> motionSheet;  // null without motion
  MotionBatch::Place motionPlace;
};

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr auto kMotionPoll = std::chrono::milliseconds(5);

std::string canvasFailure(std::int64_t width, std::int64_t height) {
  return "Cannot make a canvas of " + std::to_string(width) + " × " + std::to_string(height) + " pixels";
}

// Of `colour`, or left unfilled without one.
Image canvasImage(std::int64_t width, std::int64_t height, std::optional<platform::Rgba> colour) {
  if (!canvasFits(width, height)) throw ExportFailure(canvasFailure(width, height));
  try {
    if (!colour) return Image::unfilled(static_cast<int>(width), static_cast<int>(height));
    return Image(static_cast<int>(width), static_cast<int>(height), *colour);
  } catch (const std::exception&) {
    throw ExportFailure(canvasFailure(width, height));
  }
}

// A stage picture is used unscaled, its bottom-left corner on the canvas's; one of another size than
// the canvas is placed on a canvas of its own.
ConstImageView onCanvas(const Image& picture, const PixelRect& canvas, std::optional<Image>& placed) {
  if (picture.width() == canvas.width && picture.height() == canvas.height) return picture;
  placed.emplace(canvas.width, canvas.height);
  platform::draw(picture, *placed, Affine::translation(0, canvas.height - picture.height()));
  return *placed;
}

// The smallest rectangle holding every pixel that is not fully transparent.
PixelRect visibleBox(ConstImageView picture) {
  int left = picture.width(), top = picture.height(), right = 0, bottom = 0;
  for (int y = 0; y < picture.height(); ++y) {
    const std::uint8_t* row = picture.row(y);
    for (int x = 0; x < picture.width(); ++x) {
      if (row[x * 4 + 3] == 0) continue;
      left = std::min(left, x), right = std::max(right, x + 1);
      top = std::min(top, y), bottom = std::max(bottom, y + 1);
    }
  }
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

// The rows from the first to the last that have an opaque run, narrowed to even ones.
std::pair<int, int> opaqueRows(const std::vector<std::pair<int, int>>& runs) {
  const auto opaque = [&](int y) {
    return runs[static_cast<std::size_t>(y)].first < runs[static_cast<std::size_t>(y)].second;
  };
  int top = 0, bottom = static_cast<int>(runs.size());
  while (top < bottom && !opaque(top)) ++top;
  while (bottom > top && !opaque(bottom - 1)) --bottom;
  top += top % 2, bottom -= bottom % 2;
  return top < bottom ? std::pair{top, bottom} : std::pair{0, 0};
}

// A time in whole milliseconds, truncated, as a decimal integer; one beyond 64 bits is written in full.
std::string wholeMilliseconds(double ms) {
  const double whole = std::trunc(ms);
  if (whole > -9.2e18 && whole < 9.2e18) return std::to_string(static_cast<std::int64_t>(whole));
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", whole);
  return text;
}

}  // namespace

// The pictures one composing thread draws in: the frame, made once and drawn in again for every frame
// the thread composes (so that it stays in the processor's caches), and the working copy of the screen.
// A sink that converts frames for its encoder takes each frame converted, part by part as it is drawn;
// others copy it.
struct Exporter::Canvas {
  Image frame;
  Image screen;  // the screen picture of a frame with masks
  ScreenRows screenRows;
  MaskBuffer masks;  // where their effects are made
  std::shared_ptr<const platform::PreparedVideo> prepared;
  // Whether the frame holds the stage's still picture around the screen box, but where the layers of
  // its last frame may have drawn over it.
  bool stillDrawn = false;
  std::vector<PixelRect> drawnOver;

  // Every pixel of a frame is drawn anew, so the frame needs no clearing (a 4K canvas on each thread
  // would take a good part of a short export's start).
  void ready(std::int64_t width, std::int64_t height) {
    if (!frame.empty()) return;
    frame = canvasImage(width, height, std::nullopt);
    platform::adviseHugePages(frame.data(), frame.byteCount());
  }
  // With a stage, the canvas around the screen box shows the still picture, the same in every frame:
  // it is drawn once in each canvas and afterwards only where layers of the canvas's last frame drew
  // over it, and it is not converted again but copied from the still's conversion.
  void drawStill(ConstImageView still, const PixelRect& area) {
    if (!stillDrawn) return copyPixels(still.region(area), frame.region(area));
    for (const PixelRect& drawn : drawnOver) {
      const PixelRect stale = drawn.intersected(area);
      if (!stale.empty()) copyPixels(still.region(stale), frame.region(stale));
    }
  }
  // Hands the composed frame to the sink.
  void hand(FrameSink& sink, std::size_t index) {
    if (prepared) {
      sink.writePrepared(std::move(prepared), static_cast<std::int64_t>(index));
    } else {
      sink.write(frame, static_cast<std::int64_t>(index));
    }
  }
};

void Exporter::run() {
  // Nothing is made, and no file touched, for a job without frames.
  if (job_.frames.empty()) throw ExportFailure("Nothing to export");
  // Refused before the output is started.
  if (!canvasFits(job_.width, job_.height)) throw ExportFailure(canvasFailure(job_.width, job_.height));
  platform::keepLargeBlocks();
  platform::runOnCallingThreads();
  std::unique_ptr<FrameSink> sink = makeFrameSink(job_);
  run(*sink);
}

int Exporter::defaultComposeThreads() {
  // Benchmarks compare thread counts without a job key.
  if (const char* threads = std::getenv("MUVRA_COMPOSE_THREADS")) {
    char* end = nullptr;
    const long value = std::strtol(threads, &end, 10);
    if (end != threads && *end == '\0') return static_cast<int>(std::clamp(value, 1L, 64L));
  }
  return std::clamp(platform::usableCores() / 2, 1, kMostComposeThreads);
}

void Exporter::run(FrameSink& sink) {
  if (job_.frames.empty()) throw ExportFailure("Nothing to export");
  // The stage is made while the readers decode up to the first frame: at the start of a large export
  // both take a while.
  Stage stage;
  std::future<void> staging = std::async(std::launch::async, [this, &stage] { makeStage(stage); });
  FrameInputs first;
  try {
    resources_.awaitFirstPictures();
    first = gatherInputs(job_.frames.front());
  } catch (...) {
    staging.wait();
    throw;
  }
  staging.get();
  if (!stage.still.empty()) {
    for (const PixelRect& part : partsAround(stage.bounds, stage.screenBox))
      sink.prepare(stage.still, part, stage.stillPrepared, nullptr);
  }
  // More threads than frames would only hold canvases.
  const int threads =
      static_cast<int>(std::min<std::size_t>(std::size_t(composeThreads_), job_.frames.size()));
  runComposers(sink, stage, threads, std::move(first));
  resources_.screen().close();
  if (resources_.cameraFrames()) resources_.cameraFrames()->cancel();
  if (resources_.cutoutFrames()) resources_.cutoutFrames()->cancel();
  sink.finish();
}

void Exporter::makeStage(Stage& stage) const {
  if (!canvasFits(job_.width, job_.height)) throw ExportFailure(canvasFailure(job_.width, job_.height));
  try {
    placeStage(stage);
  } catch (const ExportFailure&) {
    throw;
  } catch (const std::exception&) {
    // Pictures of the canvas's size that cannot be made.
    throw ExportFailure(canvasFailure(job_.width, job_.height));
  }
}

void Exporter::placeStage(Stage& stage) const {
  stage.bounds = {0, 0, static_cast<int>(job_.width), static_cast<int>(job_.height)};
  if (std::any_of(job_.frames.begin(), job_.frames.end(), [](const ExportFrame& f) { return !f.sourceMs; }))
    stage.black = canvasImage(job_.width, job_.height, platform::Rgba{0, 0, 0, 255});
  if (!resources_.backdrop() || !resources_.cardMask()) return;
  stage.backdrop = onCanvas(*resources_.backdrop(), stage.bounds, stage.placed[0]);
  stage.cardMask = onCanvas(*resources_.cardMask(), stage.bounds, stage.placed[1]);
  stage.cardBox = visibleBox(stage.cardMask);
  // Drawn over the whole screen area, the screen is scaled straight onto the canvas, not into a
  // picture of its own first; the backdrop then covers whatever the card hides.
  const auto& card = job_.stage->card;
  if (!stage.cardBox.empty()) {
    const PixelRect box = united(stage.cardBox, outerPixels({card.x, card.y, card.width, card.height}));
    const int left = box.x - box.x % 2, top = box.y - box.y % 2;
    const int right = box.x + box.width, bottom = box.y + box.height;
    stage.screenBox =
        PixelRect{left, top, right + right % 2 - left, bottom + bottom % 2 - top}.intersected(stage.bounds);
  }
  stage.cardRuns = MaskRuns(stage.cardMask);
  for (int y = 0; y < stage.cardMask.height(); ++y)
    stage.opaqueRuns.push_back(opaqueRun(stage.cardMask, y, y + 1));
  stage.opaqueRows = opaqueRows(stage.opaqueRuns);
  if (resources_.foreground()) {
    stage.foreground = onCanvas(*resources_.foreground(), stage.bounds, stage.placed[2]);
    stage.foregroundBox = visibleBox(stage.foreground);
  }
  if (stage.screenBox == stage.bounds) return;
  stage.still = stage.backdrop;
  if (stage.foregroundBox.empty()) return;
  stage.stillPicture = Image::copyOf(stage.backdrop);
  platform::compositeOver(stage.foreground.region(stage.foregroundBox),
                          stage.stillPicture.region(stage.foregroundBox));
  stage.still = stage.stillPicture;
}

void Exporter::runComposers(FrameSink& sink, const Stage& stage, int threads, FrameInputs first) {
  const std::size_t count = job_.frames.size();
  const std::int64_t width = job_.width;
  const std::int64_t height = job_.height;
  if (threads <= 1) {
    Canvas canvas;
    for (std::size_t i = 0; i < count; ++i) {
      {
        const FrameInputs inputs = i == 0 ? std::move(first) : gatherInputs(job_.frames[i]);
        canvas.ready(width, height);
        composeFrame(job_.frames[i], inputs, stage, canvas, sink);
      }
      canvas.hand(sink, i);
      reportProgress(i, count);
    }
    return;
  }

  // Frame i is composed on thread i % threads in that thread's canvas, which it has again once frame i
  // has gone to the sink: at most `threads` frames are held at once.
  const auto workers = static_cast<std::size_t>(threads);
  std::vector<Canvas> canvases(workers);
  std::deque<std::pair<std::size_t, std::future<void>>> composing;
  auto writeOldest = [&] {
    auto [index, done] = std::move(composing.front());
    composing.pop_front();
    done.get();
    canvases[index % workers].hand(sink, index);
    reportProgress(index, count);
  };
  auto writeAll = [&] {
    while (!composing.empty()) writeOldest();
  };
  // Declared last, so destroyed first: what they still run finishes while its canvases are there.
  std::vector<std::unique_ptr<platform::SerialQueue>> queues;
  for (std::size_t k = 0; k < workers; ++k)
    queues.push_back(std::make_unique<platform::SerialQueue>("compose " + std::to_string(k)));

  for (std::size_t i = 0; i < count; ++i) {
    const ExportFrame& frame = job_.frames[i];
    if (composing.size() == workers) writeOldest();
    // A new motion batch may wait for its file, which may wait for the frames before it.
    if (frame.motion && !(lastBatch_ && lastBatch_->first == frame.motion->batch)) writeAll();
    FrameInputs inputs;
    try {
      inputs = i == 0 ? std::move(first) : gatherInputs(frame);
    } catch (...) {
      // The frames before it reach the sink first, as they would one at a time.
      writeAll();
      throw;
    }
    canvases[i % workers].ready(width, height);
    auto task = std::make_shared<std::packaged_task<void()>>(
        [this, &sink, &frame, &stage, &canvas = canvases[i % workers], inputs = std::move(inputs)] {
          composeFrame(frame, inputs, stage, canvas, sink);
        });
    composing.emplace_back(i, task->get_future());
    queues[i % workers]->async([task] { (*task)(); });
  }
  writeAll();
}

Exporter::FrameInputs Exporter::gatherInputs(const ExportFrame& frame) {
  FrameInputs inputs;
  if (frame.sourceMs) {
    inputs.screen = resources_.screen().picture(*frame.sourceMs);
    if (!inputs.screen)
      throw ExportFailure("No video frame at " + wholeMilliseconds(*frame.sourceMs) + " ms");
  }
  if (frame.camera && resources_.cameraMask()) {
    inputs.camera = resources_.cutoutFrames() ? resources_.cutoutFrames()->frame(frame.camera->ms)
                                              : resources_.cameraFrames()->frame(frame.camera->ms);
  }
  if (const auto& motion = frame.motion) {
    const MotionBatch& batch = motionBatch(motion->batch);
    if (motion->frame < 0 || motion->frame >= static_cast<std::int64_t>(batch.frames.size()))
      throw ExportFailure("No motion frame " + std::to_string(motion->frame) + " in " + motion->batch);
    inputs.motionPlace = batch.frames[static_cast<std::size_t>(motion->frame)];
    const std::int64_t sheet = inputs.motionPlace.sheet;
    if (sheet < 0 || sheet >= static_cast<std::int64_t>(batch.sheets.size()))
      throw ExportFailure("No motion sheet " + std::to_string(sheet) + " in " + motion->batch);
    inputs.motionSheet = motionSheet(batch.sheets[static_cast<std::size_t>(sheet)]);
  }
  return inputs;
}

void Exporter::composeFrame(const ExportFrame& frame, const FrameInputs& inputs, const Stage& stage,
                            Canvas& canvas, FrameSink& sink) const {
  const ImageView picture = canvas.frame;
  // The screen area: the stage's card, else the whole canvas.
  const platform::Rect screenArea =
      job_.stage ? platform::Rect{job_.stage->card.x, job_.stage->card.y, job_.stage->card.width,
                                  job_.stage->card.height}
                 : platform::Rect{0, 0, double(picture.width()), double(picture.height())};
  const ScreenPlacement place(frame.crop, screenArea);
  FrameScreen shown = frameScreen(frame, inputs, place, canvas);
  std::optional<platform::StretchedYuv420>& stretched = shown.stretched;
  const Image* screen = shown.screen;
  const bool byRows = shown.byRows;
  ScreenRows* rows = screen == &canvas.screen ? &canvas.screenRows : nullptr;
  // The layers under the others within `area` of the frame: a band, or with a stage, the part of a
  // band within the screen box.
  auto drawBase = [&](const PixelRect& area) {
    const ImageView target = picture.region(area);
    if (stage.backdrop.empty()) {
      if (!screen) return copyPixels(stage.black.region(area), target);
      return place.draw(*screen, rows, byRows, target, {double(area.x), double(area.y)});
    }
    // The card mask shows the screen only within its box: the screen is drawn there, in place.
    if (screen) {
      place.draw(*screen, rows, byRows, target, {double(area.x), double(area.y)});
      stage.cardRuns.blendUnder(stage.cardMask, stage.backdrop, picture, area);
    } else {
      stage.cardRuns.blendOver(stage.black, stage.cardMask, stage.backdrop, picture, area);
    }
    const PixelRect front = stage.foregroundBox.intersected(area);
    if (!front.empty()) platform::compositeOver(stage.foreground.region(front), picture.region(front));
  };
  auto drawStill = [&](const PixelRect& area) { canvas.drawStill(stage.still, area); };

  // The base is drawn band by band, and each band converted for the sink while the processor still
  // holds it, except where the layers above may change it: those parts wait for the layers. A screen
  // that is not drawn by rows (turned, or averaged down) is drawn whole, as one band, and goes whole to
  // the sink too.
  std::vector<PixelRect> layers = layerAreas(frame, inputs, picture.bounds());
  if (!byRows) stretched.reset();
  std::vector<PixelRect> covered;  // what may lie over the stretched screen
  if (stretched) covered = screenCovers(frame, *stretched, stage, layers);
  // Nothing is drawn under what the camera hides (on the bands it is split into).
  const std::vector<PixelRect> hidden =
      byRows ? hiddenByCamera(frame, inputs.camera, picture.bounds()) : std::vector<PixelRect>{};
  const FrameGeometry geometry{picture.bounds(),
                               byRows ? kBandRows : picture.height(),
                               stretched ? std::optional{stretched->landing} : std::nullopt,
                               stage.backdrop.empty() ? picture.bounds() : stage.screenBox,
                               stage.opaqueRuns,
                               stage.opaqueRows,
                               layers,
                               covered,
                               hidden};
  canvas.prepared = nullptr;
  FrameComposer composer(sink, picture, canvas.prepared);
  const std::vector<PixelRect> later =
      composer.drawBase(geometry, stretched ? &*stretched : nullptr, stage.stillPrepared.get(), drawBase,
                        drawStill, stretchedTaken_);
  canvas.stillDrawn = !stage.still.empty();
  canvas.drawnOver = std::move(layers);
  drawLayers(frame, inputs, picture);
  composer.convert(later);
}

Exporter::FrameScreen Exporter::frameScreen(const ExportFrame& frame, const FrameInputs& inputs,
                                            const ScreenPlacement& place, Canvas& canvas) const {
  FrameScreen shown;
  // Where the frame shows the screen's video alone, a sink that converts frames may take it scaled
  // straight from the video's own planes: the raster is neither drawn nor converted there.
  if (inputs.screen && !place.cropsNothing())
    shown.stretched = stretchedScreen(*inputs.screen, place.cut(), place.placement({0, 0}));
  // Converted here, on the composing thread; only the parts drawn once the sink takes the screen so.
  shown.screen = screenPicture(frame, inputs, canvas, shown.source,
                               shown.stretched && stretchedTaken_.load(std::memory_order_relaxed));
  shown.byRows = !shown.screen || place.cropsNothing() ||
                 placesByRows(*shown.screen, place.cut(), place.placement({0, 0}));
  return shown;
}

void Exporter::drawLayers(const ExportFrame& frame, const FrameInputs& inputs, ImageView picture) const {
  const std::span<const ExportOverlay> overlays = orEmpty(frame.overlays);
  const std::size_t below = frame.overlaysBelowCamera();
  drawOverlays(overlays.first(below), picture);
  if (frame.camera) drawCamera(*frame.camera, inputs.camera, picture);
  drawOverlays(overlays.subspan(below), picture);
  if (inputs.motionSheet) drawMotion(inputs, picture);
}

std::optional<platform::StretchedYuv420> Exporter::stretchedScreen(const SourcePicture& picture,
                                                                   const platform::Rect& cut,
                                                                   const Affine& placement) {
  const std::optional<platform::Yuv420View> planes = picture.yuv420();
  if (!planes) return std::nullopt;
  const WholePlacement place = wholePlacement(PixelRect{0, 0, planes->width, planes->height}, cut, placement);
  // Its chroma planes need two samples a side.
  if (place.at.empty() || place.from.width < 4 || place.from.height < 4) return std::nullopt;
  return platform::StretchedYuv420{*planes, place.from, place.at};
}

std::vector<PixelRect> Exporter::screenCovers(const ExportFrame& frame,
                                              const platform::StretchedYuv420& stretched, const Stage& stage,
                                              const std::vector<PixelRect>& layers) const {
  const PixelRect screen{0, 0, stretched.picture.width, stretched.picture.height};
  std::vector<PixelRect> covers = layers;
  if (!stage.foregroundBox.empty()) covers.push_back(stage.foregroundBox);
  // A mask changes the screen within its reach: the frame pixels whose samples may read that, and one
  // more each way.
  const PixelRect &from = stretched.cut, &at = stretched.landing;
  const double sx = double(at.width) / from.width, sy = double(at.height) / from.height;
  for (const ExportMask& mask : orEmpty(frame.masks)) {
    const PixelRect changed = maskReach(mask, resources_.maskImages(), screen, resources_.glassKernel());
    if (changed.empty()) continue;
    const PixelRect reach = grown(changed, 1);
    const platform::Rect landed{at.x + (reach.x - from.x) * sx, at.y + (reach.y - from.y) * sy,
                                reach.width * sx, reach.height * sy};
    covers.push_back(grown(outerPixels(landed), 1));
  }
  return covers;
}

std::vector<PixelRect> Exporter::layerAreas(const ExportFrame& frame, const FrameInputs& inputs,
                                            const PixelRect& bounds) const {
  std::vector<PixelRect> areas;
  // Two pixels more around each: averaging and coverage may reach a pixel beyond the corners.
  auto add = [&](const PixelRect& area) {
    const PixelRect held = grown(area, 2).intersected(bounds);
    if (!held.empty()) areas.push_back(held);
  };
  for (const ExportOverlay& overlay : orEmpty(frame.overlays)) {
    const Image* image = overlayImage(overlay);
    if (!image) continue;
    const Affine placement = overlayPlacement(overlay, *image);
    double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
    for (const platform::Point corner : {platform::Point{0, 0}, platform::Point{double(image->width()), 0},
                                         platform::Point{0, double(image->height())},
                                         platform::Point{double(image->width()), double(image->height())}}) {
      const platform::Point p = placement.apply(corner);
      left = std::min(left, p.x), right = std::max(right, p.x);
      top = std::min(top, p.y), bottom = std::max(bottom, p.y);
    }
    add(outerPixels({left, top, right - left, bottom - top}));
  }
  if (frame.camera) add(cameraArea(*frame.camera, bounds));
  if (inputs.motionSheet) {
    const MotionBatch::Place& place = inputs.motionPlace;
    add(outerPixels({place.x, place.y, place.width, place.height}));
  }
  return areas;
}

const Image* Exporter::screenPicture(const ExportFrame& frame, const FrameInputs& inputs, Canvas& canvas,
                                     std::shared_ptr<const Image>& source, bool byParts) const {
  if (!inputs.screen) return nullptr;
  const std::span<const ExportMask> masks = orEmpty(frame.masks);
  if (masks.empty() && !byParts) {
    source = inputs.screen->image();
    return source.get();
  }
  // The timeline's picture may be shared (a still, the black canvas, a frame shown twice): the masks
  // work on a copy, into which a video frame is converted straight, by parts as the masks and the
  // drawing reach them. A screen that goes to the sink from its planes is drawn only in parts too.
  canvas.screenRows.start(*inputs.screen, canvas.screen);
  for (const ExportMask& mask : masks) {
    const PixelRect reach =
        maskReach(mask, resources_.maskImages(), canvas.screen.bounds(), resources_.glassKernel());
    canvas.screenRows.need(reach);
    applyMask(mask, resources_.maskImages(), canvas.screen, resources_.glassKernel(), &canvas.masks);
  }
  return &canvas.screen;
}

const Image* Exporter::overlayImage(const ExportOverlay& overlay) const {
  if (!(overlay.opacity > 0) || overlay.image < 0 ||
      overlay.image >= static_cast<std::int64_t>(resources_.overlayImages().size()))
    return nullptr;
  return resources_.overlayImages()[static_cast<std::size_t>(overlay.image)].get();
}

Affine Exporter::overlayPlacement(const ExportOverlay& overlay, const Image& image) {
  const double w = image.width(), h = image.height();
  // (x, y) is the top-left corner of the unscaled picture; the scale works about its centre.
  return Affine::translation(-w / 2, -h / 2)
      .then(Affine::scaling(overlay.scale, overlay.scale))
      .then(Affine::translation(overlay.x + w / 2, overlay.y + h / 2));
}

void Exporter::drawOverlays(std::span<const ExportOverlay> overlays, ImageView picture) const {
  for (const ExportOverlay& overlay : overlays) {
    if (const Image* image = overlayImage(overlay))
      platform::draw(*image, picture, overlayPlacement(overlay, *image), std::min(overlay.opacity, 1.0));
  }
}

void Exporter::drawMotion(const FrameInputs& inputs, ImageView picture) const {
  const MotionBatch::Place& place = inputs.motionPlace;
  // Rows sheetY... of the sheet, from its left edge, unscaled, their top-left corner at (x, y).
  drawCut(*inputs.motionSheet, {0, place.sheetY, place.width, place.height}, picture,
          Affine::translation(place.x, place.y - place.sheetY));
}

const MotionBatch& Exporter::motionBatch(const std::string& path) {
  if (lastBatch_ && lastBatch_->first == path) return lastBatch_->second;
  const auto deadline = std::chrono::steady_clock::now() + motionWait_;
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) break;
    if (std::chrono::steady_clock::now() > deadline)
      throw ExportFailure("Motion frames did not arrive: " + path);
    std::this_thread::sleep_for(kMotionPoll);
  }
  MotionBatch batch = MotionBatch::load(path);
  // Its sheets are inputs of the job too.
  platform::refuseOutputAmongInputs(job_.output, batch.sheets);
  lastBatch_.emplace(path, std::move(batch));
  return lastBatch_->second;
}

std::shared_ptr<const Image> Exporter::motionSheet(const std::string& path) {
  // A hit does not make a sheet newer.
  for (const auto& [sheetPath, sheet] : recentSheets_) {
    if (sheetPath == path) return sheet;
  }
  std::shared_ptr<const Image> sheet;
  try {
    sheet = std::make_shared<const Image>(platform::readImage(path));
  } catch (const std::exception&) {
    throw ExportFailure("Cannot read motion frame " + path);
  }
  if (recentSheets_.size() > 1) recentSheets_.resize(1);
  recentSheets_.insert(recentSheets_.begin(), {path, sheet});
  return sheet;
}

void Exporter::reportProgress(std::size_t index, std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  if (index + 1 != count && lastProgress_ && now - *lastProgress_ < kProgressInterval) return;
  lastProgress_ = now;
  emitEvent("progress", Payload{{"frame", static_cast<std::int64_t>(index + 1)},
                                {"total", static_cast<std::int64_t>(count)}});
}

std::unique_ptr<GlassKernel> Exporter::loadGlassKernel() { return loadGlassKernel(glassLibraryPath()); }

std::unique_ptr<GlassKernel> Exporter::loadGlassKernel(const std::filesystem::path& library) {
  if (auto kernel = GlassKernel::load(library)) return kernel;
  writeStandardError("glass kernel not available, exporting without the rim\n");
  return nullptr;
}

}  // namespace muvra
