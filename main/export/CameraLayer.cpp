// The camera layer of the export frame loop: Exporter::drawCamera and its picture work.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "export/Exporter.hpp"
#include "export/FrameLayers.hpp"
#include "export/GlassRefraction.hpp"
#include "platform/image/ImageOps.hpp"

namespace muvra {

namespace {

using platform::Affine;
using platform::ConstImageView;
using platform::Image;
using platform::ImageView;
using platform::MaskChannel;
using platform::PixelRect;
using platform::Rect;

constexpr double kShadowAlpha = 0.35;
constexpr double kShadowBlur = 0.05 * 0.5;  // of the rectangle's width
constexpr double kShadowDrop = 0.012;       // of the rectangle's width, downwards
constexpr double kGlassSaturation = 1.25;
constexpr double kGlassBodyBlur = 1.0 / 200;  // of the rectangle's width

// A part of a picture, and where it is shown: stretched over the camera rectangle, mirrored on request.
struct Placed {
  ConstImageView source;
  Rect cut;
  Affine placement;  // source pixels to the canvas
};

Placed placed(ConstImageView source, const Rect& cut, const Rect& rect, bool mirror) {
  Affine placement = Affine::translation(-cut.x, -cut.y);
  if (mirror) placement = placement.then(Affine::scaling(-1, 1)).then(Affine::translation(cut.width, 0));
  placement = placement.then(Affine::scaling(rect.width / cut.width, rect.height / cut.height))
                  .then(Affine::translation(rect.x, rect.y));
  return {source, cut, placement};
}

// A picture stretched over `rect` and shown on a transparent layer covering `box` of the canvas.
Image layerOf(ConstImageView picture, const Rect& rect, const PixelRect& box) {
  Image layer(box.width, box.height);
  if (!picture.empty())
    platform::draw(picture, layer,
                   Affine::scaling(rect.width / picture.width(), rect.height / picture.height())
                       .then(Affine::translation(rect.x - box.x, rect.y - box.y)));
  return layer;
}

Image layerOf(const Placed& part, const PixelRect& box, const Affine& then = {}) {
  Image layer(box.width, box.height);
  drawCut(part.source, part.cut, layer, part.placement.then(then).then(Affine::translation(-box.x, -box.y)));
  return layer;
}

// The crop stretched over the camera rectangle on a transparent layer covering `box`. A crop that
// shrinks into the rectangle by twice or more is first averaged by whole blocks, on the video's own
// planes where it lies on whole blocks of their chroma: most of the picture is then never converted.
Image personLayer(const platform::VideoPicture& frame, const Rect& cut, const Rect& rect,
                  const PixelRect& box, bool mirror) {
  const auto blockOf = [](double from, double to) {
    return to > 0 ? static_cast<int>(std::clamp(std::floor(from / to + 1e-9), 1.0, 63.0)) : 1;
  };
  const int fx = blockOf(cut.width, rect.width), fy = blockOf(cut.height, rect.height);
  // Along one side, the even start and the length, a whole multiple of `block`, of a run of pixels
  // holding [from, from + length) within `limit`.
  const auto span = [](double from, double length, int block,
                       int limit) -> std::optional<std::pair<int, int>> {
    int start = static_cast<int>(std::floor(from));
    start -= start % 2;
    const int end = static_cast<int>(std::ceil(from + length));
    const int size = (end - start + block - 1) / block * block;
    if (start + size > limit) start = (limit - size) - (limit - size) % 2;
    if (start < 0 || start + size < end) return std::nullopt;
    return std::pair{start, size};
  };
  if (fx * fy > 1) {
    const auto across = span(cut.x, cut.width, 2 * fx, frame.width());
    const auto down = span(cut.y, cut.height, 2 * fy, frame.height());
    if (across && down) {
      const PixelRect part{across->first, down->first, across->second, down->second};
      const Image blocks = frame.reduced(part, fx, fy);
      const Rect inBlocks{(cut.x - part.x) / fx, (cut.y - part.y) / fy, cut.width / fx, cut.height / fy};
      return layerOf(placed(blocks, inBlocks, rect, mirror), box);
    }
  }
  // Drawn at its size or larger: only the pixels of the crop are converted (the same bytes as the whole
  // picture's), where the picture converts by rows; a 1280 x 720 camera's crop is about half of it.
  const auto across = span(cut.x, cut.width, 2, frame.width());
  const auto down = span(cut.y, cut.height, 2, frame.height());
  if (across && down) {
    Image pixels = Image::unfilled(across->second, down->second);
    if (frame.writeRows(down->first, pixels, across->first)) {
      const Rect inPixels{cut.x - across->first, cut.y - down->first, cut.width, cut.height};
      return layerOf(placed(pixels, inPixels, rect, mirror), box);
    }
  }
  const std::shared_ptr<const Image> video = frame.image();
  return layerOf(placed(*video, cut, rect, mirror), box);
}

// What a crop holds of a picture of width × height: one reaching outside it shows what it holds of it,
// still stretched over the camera rectangle.
Rect cropWithin(const ExportCrop& crop, int width, int height) {
  return intersection({crop.x, crop.y, crop.width, crop.height}, {0, 0, double(width), double(height)});
}

int reachOf(double length) { return static_cast<int>(std::clamp(std::ceil(length), 0.0, 1.0e5)); }

// The shadow of a cutout "remove" and how far it reaches beyond the camera rectangle.
struct Shadow {
  double sigma;
  double drop;
  int reach;
};

Shadow shadowOf(const Rect& rect) {
  const double sigma = kShadowBlur * rect.width, drop = kShadowDrop * rect.width;
  return {sigma, drop, reachOf(3 * sigma) + reachOf(std::abs(drop)) + 2};
}

// The offsets of a dome's three colours over the camera rectangle.
std::array<double, 3> domeOffsets(const CameraDome& dome, const Rect& rect) {
  const double k = rect.width / dome.size;
  return {dome.scales[0] * k, dome.scales[1] * k, dome.scales[2] * k};
}

// With a cutout "remove": a soft shadow of the person below it, then the person through the matte.
void drawRemoved(const Placed& person, const Placed& matte, const Rect& rect, ImageView picture) {
  const auto [sigma, drop, reach] = shadowOf(rect);
  const PixelRect box = grown(outerPixels(rect), reach).intersected(picture.bounds());
  if (box.empty()) return;
  const ImageView under = picture.region(box);
  Image matteLayer = layerOf(matte, box);
  // Black, with 0.35 of the matte's luminance as alpha.
  Image shadow(box.width, box.height);
  for (int y = 0; y < box.height; ++y) {
    const std::uint8_t* m = matteLayer.view().row(y);
    std::uint8_t* s = shadow.view().row(y);
    for (int x = 0; x < box.width; ++x) {
      const double luma = 0.2126 * m[x * 4] + 0.7152 * m[x * 4 + 1] + 0.0722 * m[x * 4 + 2];
      s[x * 4 + 3] = static_cast<std::uint8_t>(std::lround(kShadowAlpha * luma));
    }
  }
  platform::gaussianBlur(shadow, shadow.bounds(), sigma);
  platform::draw(shadow, under, Affine::translation(0, drop));
  const Image personLayer = layerOf(person, box);
  platform::blendWithMask(personLayer, matteLayer, under, MaskChannel::luminance);
}

// With a cutout "blur": the square picture over a blurred, enlarged copy of itself, through the matte.
Image blurredBackground(ConstImageView square, ConstImageView matte, double blur) {
  const int side = square.width();
  const double radius = blur * side;
  const double zoom = side > 0 ? (6 * radius + side) / side : 1;
  const int margin = std::isfinite(radius) && radius > 0 ? reachOf(3 * radius) + 2 : 0;
  const Affine enlarge = Affine::translation(-side / 2.0, -side / 2.0)
                             .then(Affine::scaling(zoom, zoom))
                             .then(Affine::translation(side / 2.0 + margin, side / 2.0 + margin));
  Image around = platform::warped(square, enlarge, side + 2 * margin, side + 2 * margin);
  const PixelRect inner{margin, margin, side, side};
  platform::gaussianBlur(around, inner, radius);
  Image composite = Image::copyOf(around.region(inner));
  platform::blendWithMask(square, matte, composite, MaskChannel::luminance);
  return composite;
}

// The camera's picture placed over its rectangle: the cutout's left square (its background blurred into
// `composite`, or kept), or the crop of the camera; nothing where there is none. A cutout whose
// background is removed is drawn over `picture` here, and nothing is given.
std::optional<Placed> cameraPerson(ConstImageView video, const ExportCameraCutout* cutout, const Rect& cut,
                                   const Rect& rect, bool mirror, Image& composite, ImageView picture) {
  if (!cutout) {
    if (!(cut.width > 0 && cut.height > 0)) return std::nullopt;
    return placed(video, cut, rect, mirror);
  }
  const int side = std::min(video.width() / 2, video.height());
  if (side <= 0) return std::nullopt;
  const ConstImageView square = video.region({0, video.height() - side, side, side});
  const ConstImageView matteSquare = video.region({side, video.height() - side, side, side});
  const Rect whole{0, 0, double(side), double(side)};
  if (cutout->background == "remove") {
    drawRemoved(placed(square, whole, rect, mirror), placed(matteSquare, whole, rect, mirror), rect, picture);
    return std::nullopt;
  }
  if (cutout->background != "blur") return placed(square, whole, rect, mirror);
  composite = blurredBackground(square, matteSquare, cutout->blur);
  return placed(composite, whole, rect, mirror);
}

// The camera through its shape under a dome that refracts it over the frame, lit.
void drawDomed(const Placed& person, const Image& mask, const CameraDome& dome, const GlassKernel& kernel,
               const Rect& rect, const PixelRect& box, ImageView picture) {
  const std::array<double, 3> offsets = domeOffsets(dome, rect);
  // The dome refracts the camera over the frame: both are made as far as it reads.
  const PixelRect area = united(box, refractionReach(rect, offsets)).intersected(picture.bounds());
  const Rect local{rect.x - area.x, rect.y - area.y, rect.width, rect.height};
  const Image shape = layerOf(mask, rect, area);
  const Image cameraLayer = layerOf(person, area);
  Image base = Image::copyOf(picture.region(area));
  platform::blendWithMask(cameraLayer, shape, base);
  Image over = Image::copyOf(base);
  platform::compositeOver(cameraLayer, over);
  const Refraction refraction = refract(over, *dome.lens, offsets, kernel, local);
  Image lit(area.width, area.height);
  copyPixels(refraction.pixels, lit.region(refraction.box));
  platform::compositeOver(layerOf(*dome.light, local, lit.bounds()), lit);
  platform::blendWithMask(lit, shape, base);
  copyPixels(base, picture.region(area));
}

// The camera shrunk within a glass rim that refracts the frame under it.
void drawGlass(const Placed& person, const Image& mask, const CameraGlass& glass, const GlassKernel& kernel,
               const Rect& rect, const PixelRect& box, ImageView picture) {
  const ImageView under = picture.region(box);
  const Rect local{rect.x - box.x, rect.y - box.y, rect.width, rect.height};
  // The body: the frame under the camera refracted, softened and made more vivid.
  const Refraction refraction = refract(picture, *glass.lens, rect.width * glass.rim, kernel, rect);
  Image body(box.width, box.height);
  if (!refraction.box.empty()) {
    Image bent = Image::copyOf(refraction.pixels);
    platform::gaussianBlur(bent, bent.bounds(), rect.width * kGlassBodyBlur);
    platform::saturate(bent, kGlassSaturation);
    copyPixels(bent, body.region({refraction.box.x - box.x, refraction.box.y - box.y, refraction.box.width,
                                  refraction.box.height}));
  }
  Image inner = Image::copyOf(under);
  platform::blendWithMask(body, layerOf(mask, local, inner.bounds()), inner);
  // The camera, shrunk about the rectangle's centre, through the face shape.
  const double scale = 1 - 2 * glass.rim;
  const double midX = rect.x + rect.width / 2, midY = rect.y + rect.height / 2;
  const Image shrunk = layerOf(person, box,
                               Affine::translation(-midX, -midY)
                                   .then(Affine::scaling(scale, scale))
                                   .then(Affine::translation(midX, midY)));
  platform::blendWithMask(shrunk, layerOf(*glass.faceMask, local, inner.bounds()), inner);
  platform::compositeOver(layerOf(*glass.material, local, inner.bounds()), inner);
  copyPixels(inner, under);
}

}  // namespace

PixelRect Exporter::cameraArea(const ExportCameraFrame& camera, const PixelRect& bounds) const {
  if (!resources_.cameraMask()) return {};
  const Rect rect{camera.rect.x, camera.rect.y, camera.rect.width, camera.rect.height};
  PixelRect area = outerPixels(rect);
  if (resources_.cutoutFrames() && job_.camera->cutout->background == "remove")
    area = grown(area, shadowOf(rect).reach);
  if (resources_.cameraDome() && resources_.glassKernel())
    area = united(area, refractionReach(rect, domeOffsets(*resources_.cameraDome(), rect)));
  // The glass bends the frame under it from as far as it reads.
  if (resources_.cameraGlass() && resources_.glassKernel())
    area = united(area, refractionReach(rect, dispersion(rect.width * resources_.cameraGlass()->rim)));
  return area.intersected(bounds);
}

std::optional<Exporter::PlainCamera> Exporter::plainCamera(const ExportCameraFrame& camera,
                                                           const std::optional<platform::VideoPicture>& frame,
                                                           const PixelRect& bounds) const {
  if (!resources_.cameraMask() || !frame || resources_.cutoutFrames() ||
      (resources_.cameraDome() && resources_.glassKernel()) ||
      (resources_.cameraGlass() && resources_.glassKernel()))
    return std::nullopt;
  const Rect rect{camera.rect.x, camera.rect.y, camera.rect.width, camera.rect.height};
  const PixelRect box = outerPixels(rect).intersected(bounds);
  const Rect cut = cropWithin(camera.crop, frame->width(), frame->height());
  if (box.empty() || !(cut.width > 0 && cut.height > 0)) return std::nullopt;
  return PlainCamera{rect, box, cut};
}

std::shared_ptr<const CameraShape> Exporter::cameraShape(const Rect& rect, const PixelRect& box) const {
  return cameraShapes_.layers({nullptr, {}, rect, box, false}, nullptr, [&] {
    CameraShape shape{layerOf(*resources_.cameraMask(), rect, box), {}, {}};
    shape.runs = MaskRuns(shape.layer);
    // Whole bands within the box, on even columns of the frame, as the frame's parts are split.
    for (int top = (box.y + kBandRows - 1) / kBandRows * kBandRows; top + kBandRows <= box.y + box.height;
         top += kBandRows) {
      const auto [from, to] = opaqueRun(shape.layer, top - box.y, top - box.y + kBandRows);
      const int left = box.x + from + (box.x + from) % 2, right = box.x + to - (box.x + to) % 2;
      if (left < right) shape.opaque.push_back({left, top, right - left, kBandRows});
    }
    return shape;
  });
}

std::vector<PixelRect> Exporter::hiddenByCamera(const ExportFrame& frame,
                                                const std::optional<platform::VideoPicture>& picture,
                                                const PixelRect& bounds) const {
  if (!frame.camera) return {};
  const std::optional<PlainCamera> plain = plainCamera(*frame.camera, picture, bounds);
  if (!plain) return {};
  // Blending through an opaque shape takes the camera's pixels alone.
  return cameraShape(plain->rect, plain->box)->opaque;
}

void Exporter::drawCamera(const ExportCameraFrame& camera, const std::optional<platform::VideoPicture>& frame,
                          ImageView picture) const {
  if (const std::optional<PlainCamera> plain = plainCamera(camera, frame, picture.bounds())) {
    // Named references, not a structured binding: clang before 16 cannot capture bindings in a lambda.
    const platform::Rect& rect = plain->rect;
    const platform::PixelRect& box = plain->box;
    const platform::Rect& cut = plain->cut;
    // A camera picture shown at the same place in other frames too is stretched once.
    const std::shared_ptr<const void> identity = frame->identity();
    const auto person = cameraPeople_.layers({identity.get(), cut, rect, box, camera.mirror}, identity, [&] {
      return personLayer(*frame, plain->cut, plain->rect, plain->box, camera.mirror);
    });
    const std::shared_ptr<const CameraShape> shape = cameraShape(rect, box);
    shape->runs.blend(*person, shape->layer, picture.region(box));
    return;
  }
  if (!resources_.cameraMask()) return;
  const Rect rect{camera.rect.x, camera.rect.y, camera.rect.width, camera.rect.height};
  const PixelRect box = outerPixels(rect).intersected(picture.bounds());
  if (!frame || box.empty()) return;
  const Rect cut = cropWithin(camera.crop, frame->width(), frame->height());

  // The camera picture: the cutout's left square with its matte beside it, or the crop of the camera.
  const std::shared_ptr<const Image> decoded = frame->image();
  Image composite;
  const ExportCameraCutout* cutout = resources_.cutoutFrames() ? &*job_.camera->cutout : nullptr;
  const std::optional<Placed> person =
      cameraPerson(*decoded, cutout, cut, rect, camera.mirror, composite, picture);
  if (!person) return;
  const GlassKernel* kernel = resources_.glassKernel();
  const Image& mask = *resources_.cameraMask();
  if (resources_.cameraDome() && kernel)
    return drawDomed(*person, mask, *resources_.cameraDome(), *kernel, rect, box, picture);
  if (resources_.cameraGlass() && kernel)
    return drawGlass(*person, mask, *resources_.cameraGlass(), *kernel, rect, box, picture);
  platform::blendWithMask(layerOf(*person, box), layerOf(mask, rect, box), picture.region(box));
}

}  // namespace muvra
