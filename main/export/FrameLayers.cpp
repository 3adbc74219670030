#include "export/FrameLayers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "export/GlassRefraction.hpp"

namespace muvra {

namespace {

using platform::Affine;
using platform::ConstImageView;
using platform::Image;
using platform::ImageView;
using platform::PixelRect;
using platform::Point;
using platform::Rect;

constexpr double kPixelLimit = 1 << 29;

// A whole number of pixels, far from any overflow.
bool whole(double value) { return value == std::floor(value) && std::abs(value) < kPixelLimit; }

enum class Effect { stamp, blur, glass, pixelate, fill };

Effect effectOf(const std::string& name) {
  if (name == "stamp") return Effect::stamp;
  if (name == "blur") return Effect::blur;
  if (name == "glass") return Effect::glass;
  if (name == "pixelate") return Effect::pixelate;
  return Effect::fill;
}

// A margin in whole pixels for a length of the job, held far below any overflow.
int marginOf(double length) { return static_cast<int>(std::clamp(std::ceil(length), 0.0, 1.0e6)); }

// The effect picture of a mask over `area` of the screen: `pixels` holds it at `inner`. Blurs and pixel
// cells read the screen around the area, so they work on a copy grown by their reach; the blur reads no
// farther than 3 standard deviations and a pixel, the cells no farther than one cell.
struct EffectPicture {
  ImageView pixels;
  PixelRect inner;
  ImageView view() const { return pixels.region(inner); }
};

// A copy of `pixels` in the buffer.
ImageView copied(MaskBuffer& buffer, ConstImageView pixels) {
  const ImageView copy = buffer.part(pixels.width(), pixels.height());
  copyPixels(pixels, copy);
  return copy;
}

EffectPicture grownCopy(MaskBuffer& buffer, ConstImageView screen, const PixelRect& area, int margin) {
  const PixelRect around = grown(area, margin).intersected(screen.bounds());
  return {copied(buffer, screen.region(around)),
          {area.x - around.x, area.y - around.y, area.width, area.height}};
}

// The screen's pixels within `area`, as they are.
EffectPicture plainCopy(MaskBuffer& buffer, ConstImageView screen, const PixelRect& area) {
  return {copied(buffer, screen.region(area)), {0, 0, area.width, area.height}};
}

// A blur or pixel cells of no size: the effect picture is the screen itself.
bool stillPicture(const ExportMask& mask, Effect effect) {
  return (effect == Effect::blur || effect == Effect::pixelate) && !(mask.amount > 0);
}

// How far around its area an effect reads the screen.
int effectMargin(const ExportMask& mask, Effect effect) {
  switch (effect) {
    case Effect::blur:
    case Effect::glass:
      return mask.amount > 0 ? marginOf(mask.amount * 3) + 2 : 0;
    case Effect::pixelate:
      return stillPicture(mask, effect) ? 0 : marginOf(mask.amount) + 1;
    case Effect::stamp:
    case Effect::fill:
      break;
  }
  return 0;
}

EffectPicture effectPicture(const ExportMask& mask, Effect effect, const Image& shape, ConstImageView screen,
                            const PixelRect& area, MaskBuffer& buffer) {
  switch (effect) {
    case Effect::blur:
    case Effect::glass: {
      EffectPicture picture = grownCopy(buffer, screen, area, effectMargin(mask, effect));
      if (mask.amount > 0) platform::gaussianBlur(picture.pixels, picture.inner, mask.amount);
      if (effect == Effect::glass) platform::saturate(picture.view(), 1.25);
      return picture;
    }
    case Effect::pixelate: {
      if (stillPicture(mask, effect)) return plainCopy(buffer, screen, area);
      EffectPicture picture = grownCopy(buffer, screen, area, effectMargin(mask, effect));
      // The grid has a cell whose top-left corner is the shape's; the copy starts at `corner` of the screen.
      const Point corner{double(area.x - picture.inner.x), double(area.y - picture.inner.y)};
      platform::pixelate(picture.pixels, picture.inner, mask.amount,
                         Point{mask.x - corner.x, mask.y - corner.y});
      return picture;
    }
    case Effect::stamp: {
      EffectPicture picture = plainCopy(buffer, screen, area);
      platform::draw(shape, picture.pixels, Affine::translation(mask.x - area.x, mask.y - area.y));
      return picture;
    }
    case Effect::fill:
      break;
  }
  EffectPicture picture = plainCopy(buffer, screen, area);
  const auto [red, green, blue, alpha] = mask.fillColour();
  const platform::Rgba colour = platform::premultipliedColour(red, green, blue, alpha);
  if (colour.a == 255) {
    platform::fill(picture.pixels, colour);
  } else {
    platform::compositeOver(Image(area.width, area.height, colour), picture.pixels);
  }
  return picture;
}

// The shape over `area` of the screen as a mask of the area's size: a view into the shape itself when
// it lies on whole pixels and covers the area, else a placed copy.
ConstImageView shapeOver(const ExportMask& mask, const Image& shape, const PixelRect& area,
                         std::optional<Image>& placed) {
  if (whole(mask.x) && whole(mask.y)) {
    const PixelRect inShape{area.x - static_cast<int>(mask.x), area.y - static_cast<int>(mask.y), area.width,
                            area.height};
    if (shape.bounds().contains(inShape)) return shape.region(inShape);
  }
  placed.emplace(area.width, area.height);
  platform::draw(shape, *placed, Affine::translation(mask.x - area.x, mask.y - area.y));
  return *placed;
}

// The glass of a mask, when it is drawn: its lens and material are in the list and the kernel is there.
struct MaskGlass {
  const ExportMaskGlass& glass;
  const Image& lens;
  const Image& material;
};

std::optional<MaskGlass> maskGlass(const ExportMask& mask,
                                   std::span<const std::shared_ptr<const Image>> maskImages,
                                   const GlassKernel* kernel) {
  if (!mask.glass || mask.inverted || kernel == nullptr) return std::nullopt;
  const ExportMaskGlass& glass = *mask.glass;
  const auto count = static_cast<std::int64_t>(maskImages.size());
  if (glass.lens < 0 || glass.lens >= count || glass.material < 0 || glass.material >= count)
    return std::nullopt;
  return MaskGlass{glass, *maskImages[static_cast<std::size_t>(glass.lens)],
                   *maskImages[static_cast<std::size_t>(glass.material)]};
}

// Refracts the effect picture `effect` (covering `at` of the screen) within the glass rectangle, and
// draws the material over it. The effect picture reaches as far as the glass reads, or to the screen's
// edge, which repeats.
void refractEffect(const MaskGlass& glass, ImageView effect, const PixelRect& at, const GlassKernel& kernel) {
  const ExportMaskGlass& g = glass.glass;
  const Rect rect{g.x - at.x, g.y - at.y, g.width, g.height};
  const Refraction refraction = refract(effect, glass.lens, g.rim, kernel, rect);
  if (!refraction.box.empty()) platform::compositeOver(refraction.pixels, effect.region(refraction.box));
  const Image& material = glass.material;
  if (!material.empty())
    platform::draw(material, effect,
                   Affine::scaling(rect.width / material.width(), rect.height / material.height())
                       .then(Affine::translation(rect.x, rect.y)));
}

}  // namespace

Rect intersection(const Rect& a, const Rect& b) {
  const double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width),
               bottom = std::min(a.y + a.height, b.y + b.height);
  if (!(right > left && bottom > top)) return {};
  return {left, top, right - left, bottom - top};
}

PixelRect grown(const PixelRect& rect, int margin) {
  return {rect.x - margin, rect.y - margin, rect.width + 2 * margin, rect.height + 2 * margin};
}

PixelRect united(const PixelRect& a, const PixelRect& b) {
  if (b.empty()) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  return {left, top, std::max(a.x + a.width, b.x + b.width) - left,
          std::max(a.y + a.height, b.y + b.height) - top};
}

PixelRect outerPixels(const Rect& rect) {
  if (!(rect.width > 0 && rect.height > 0)) return {};
  auto held = [](double value) { return std::clamp(value, -kPixelLimit, kPixelLimit); };
  const double left = held(std::floor(rect.x)), top = held(std::floor(rect.y));
  const double right = held(std::ceil(rect.x + rect.width)), bottom = held(std::ceil(rect.y + rect.height));
  // NaN fails here as well.
  if (!(right > left && bottom > top)) return {};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

void copyPixels(ConstImageView source, ImageView target) {
  const std::size_t bytes = std::size_t(std::max(0, std::min(source.width(), target.width()))) * 4;
  const int rows = std::min(source.height(), target.height());
  for (int y = 0; y < rows; ++y) std::memcpy(target.row(y), source.row(y), bytes);
}

namespace {

// Where a cut lies on the source, in whole pixels, and where it lands; both empty when nothing shows.
struct CutPlace {
  Rect part;       // the cut, clipped to the source
  PixelRect from;  // the whole source pixels it touches
  Rect landed;     // where the part lands
};

CutPlace cutPlace(const PixelRect& source, const Rect& cut, const Affine& transform) {
  CutPlace place;
  place.part =
      intersection(cut, {0, 0, static_cast<double>(source.width), static_cast<double>(source.height)});
  place.from = outerPixels(place.part).intersected(source);
  if (place.from.empty()) return place;
  double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  const Rect& p = place.part;
  for (const Point corner : {Point{p.x, p.y}, Point{p.x + p.width, p.y}, Point{p.x, p.y + p.height},
                             Point{p.x + p.width, p.y + p.height}}) {
    const Point q = transform.apply(corner);
    left = std::min(left, q.x), right = std::max(right, q.x);
    top = std::min(top, q.y), bottom = std::max(bottom, q.y);
  }
  place.landed = {left, top, right - left, bottom - top};
  return place;
}

CutPlace cutPlace(ConstImageView source, const Rect& cut, const Affine& transform) {
  return cutPlace(source.bounds(), cut, transform);
}

}  // namespace

void drawCut(ConstImageView source, const Rect& cut, ImageView target, const Affine& transform) {
  const CutPlace place = cutPlace(source, cut, transform);
  if (place.from.empty()) return;
  const PixelRect to = outerPixels(place.landed).intersected(target.bounds());
  if (to.empty()) return;
  const PixelRect& from = place.from;
  platform::draw(source.region(from), target.region(to),
                 Affine::translation(from.x, from.y).then(transform).then(Affine::translation(-to.x, -to.y)));
}

namespace {

// Where placeCut() lands a cut upright on whole pixels, as it does the usual screen: the whole pixels
// it covers; empty otherwise.
PixelRect wholeLanding(const CutPlace& place, const Affine& transform) {
  // A crop stretched over a card lands on its edges through products of doubles: within a millionth of
  // a pixel of a whole one is on it.
  auto near = [](double value) {
    const double round = std::round(value);
    return std::abs(value - round) < 1e-6 ? round : value;
  };
  const Rect& l = place.landed;
  const double left = near(l.x), top = near(l.y), right = near(l.x + l.width), bottom = near(l.y + l.height);
  const Rect landed{left, top, right - left, bottom - top};
  const bool upright = transform.xy == 0 && transform.yx == 0 && transform.xx > 0 && transform.yy > 0;
  const bool onWholePixels = whole(place.part.x) && whole(place.part.y) && whole(place.part.width) &&
                             whole(place.part.height) && whole(landed.x) && whole(landed.y) &&
                             whole(landed.width) && whole(landed.height);
  if (place.from.empty() || !upright || !onWholePixels) return {};
  return outerPixels(landed);
}

}  // namespace

namespace {

WholePlacement wholePlacementOf(const CutPlace& place, const Affine& transform) {
  const PixelRect at = wholeLanding(place, transform);
  if (at.empty()) return {};
  const bool copied = at.width == place.from.width && at.height == place.from.height;
  if (!copied && !platform::scalesBilinearly(place.from.width, place.from.height, at.width, at.height))
    return {};
  return {place.from, at};
}

}  // namespace

bool placesByRows(ConstImageView source, const Rect& cut, const Affine& transform) {
  const CutPlace place = cutPlace(source, cut, transform);
  return place.from.empty() || !wholePlacementOf(place, transform).at.empty();
}

WholePlacement wholePlacement(const PixelRect& source, const Rect& cut, const Affine& transform) {
  return wholePlacementOf(cutPlace(source, cut, transform), transform);
}

void placeCut(ConstImageView source, const Rect& cut, ImageView target, const Affine& transform) {
  const CutPlace place = cutPlace(source, cut, transform);
  const PixelRect at = wholeLanding(place, transform);
  const PixelRect shown = at.intersected(target.bounds());
  if (shown.empty()) {
    platform::fill(target, platform::Rgba{});
    if (!place.from.empty()) drawCut(source, cut, target, transform);
    return;
  }
  // Transparent around what lands: the bands above and below it, and beside it.
  const PixelRect bounds = target.bounds();
  const platform::Rgba clear{};
  platform::fill(target.region({0, 0, bounds.width, shown.y}), clear);
  platform::fill(target.region({0, shown.y + shown.height, bounds.width, bounds.height}), clear);
  platform::fill(target.region({0, shown.y, shown.x, shown.height}), clear);
  platform::fill(target.region({shown.x + shown.width, shown.y, bounds.width, shown.height}), clear);

  const ConstImageView from = source.region(place.from);
  const PixelRect inPicture{shown.x - at.x, shown.y - at.y, shown.width, shown.height};
  if (at.width == place.from.width && at.height == place.from.height) {
    copyPixels(from.region(inPicture), target.region(shown));
  } else if (shown.width == at.width && shown.height == at.height) {
    platform::scaleInto(from, target.region(shown));
  } else if (platform::scalesBilinearly(from, at.width, at.height)) {
    // A part, as a band of the frame: only that part is scaled.
    platform::scaleWindowInto(from, at.width, at.height, inPicture, target.region(shown));
  } else {
    const Image resized = platform::scaled(from, at.width, at.height);
    copyPixels(resized.region(inPicture), target.region(shown));
  }
}

void splitBand(const PixelRect& band, std::span<const PixelRect> layers, std::vector<PixelRect>& now,
               std::vector<PixelRect>& later) {
  std::vector<std::pair<int, int>> spans;
  const int right = band.x + band.width;
  for (const PixelRect& layer : layers) {
    const PixelRect met = layer.intersected(band);
    if (met.empty()) continue;
    // Even columns, rounded outwards within the band.
    const int left = std::max(band.x, met.x - (met.x - band.x) % 2);
    const int end = std::min(right, met.x + met.width + (met.x + met.width - band.x) % 2);
    spans.emplace_back(left, end);
  }
  std::sort(spans.begin(), spans.end());
  int x = band.x;
  for (std::size_t i = 0; i < spans.size();) {
    const int start = std::max(x, spans[i].first);
    int end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    if (end <= start) continue;
    if (start > x) now.push_back({x, band.y, start - x, band.height});
    later.push_back({start, band.y, end - start, band.height});
    x = end;
  }
  if (right > x) now.push_back({x, band.y, right - x, band.height});
}

std::pair<int, int> opaqueRun(ConstImageView mask, int top, int bottom) {
  int left = 0, right = mask.width();
  for (int y = top; y < bottom && left < right; ++y) {
    const std::uint8_t* row = mask.row(y);
    int best = 0, bestEnd = 0;
    for (int x = 0; x < mask.width();) {
      if (row[x * 4 + 3] != 255) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < mask.width() && row[x * 4 + 3] == 255) ++x;
      if (x - start > bestEnd - best) best = start, bestEnd = x;
    }
    left = std::max(left, best), right = std::min(right, bestEnd);
  }
  return {left, right};
}

MaskRuns::MaskRuns(ConstImageView mask) {
  // A row of more runs than this is one run of blending: its runs would cost more than they save.
  constexpr std::size_t kMostRunsInARow = 64;
  for (int y = 0; y < mask.height(); ++y) {
    const std::size_t rowStart = runs_.size();
    const std::uint8_t* row = mask.row(y);
    int first = mask.width(), last = 0;
    for (int x = 0; x < mask.width();) {
      const std::uint8_t alpha = row[x * 4 + 3];
      int end = x + 1;
      if (alpha == 0 || alpha == 255) {
        while (end < mask.width() && row[end * 4 + 3] == alpha) ++end;
      } else {
        while (end < mask.width() && row[end * 4 + 3] != 0 && row[end * 4 + 3] != 255) ++end;
      }
      if (alpha != 0) {
        runs_.push_back({y, x, end - x, alpha == 255});
        first = std::min(first, x), last = end;
      }
      x = end;
    }
    if (runs_.size() - rowStart > kMostRunsInARow) {
      runs_.resize(rowStart);
      runs_.push_back({y, first, last - first, false});
    }
  }
}

void MaskRuns::blend(ConstImageView input, ConstImageView mask, ImageView background) const {
  for (const Run& run : runs_) {
    const PixelRect span{run.x, run.y, run.width, 1};
    if (run.opaque) {
      copyPixels(input.region(span), background.region(span));
    } else {
      platform::blendWithMask(input.region(span), mask.region(span), background.region(span));
    }
  }
}

std::vector<MaskRuns::Run>::const_iterator MaskRuns::firstRunOf(int row) const {
  return std::lower_bound(runs_.begin(), runs_.end(), row, [](const Run& run, int y) { return run.y < y; });
}

void MaskRuns::blendOver(ConstImageView input, ConstImageView mask, ConstImageView backdrop, ImageView target,
                         const PixelRect& within) const {
  const PixelRect area = within.intersected(target.bounds());
  if (area.empty()) return;
  for (auto run = firstRunOf(area.y); run != runs_.end() && run->y < area.y + area.height; ++run) {
    const PixelRect span = PixelRect{run->x, run->y, run->width, 1}.intersected(area);
    if (!span.empty()) copyPixels(input.region(span), target.region(span));
  }
  blendUnder(mask, backdrop, target, area);
}

void MaskRuns::blendUnder(ConstImageView mask, ConstImageView backdrop, ImageView target,
                          const PixelRect& within) const {
  const PixelRect area = within.intersected(target.bounds());
  if (area.empty()) return;
  const int left = area.x, right = area.x + area.width;
  // The backdrop is copied only where the mask does not hide it, row by row around the runs; a partly
  // transparent run mixes it in place.
  auto copyRow = [&](int y, int x, int end) {
    if (end > x) copyPixels(backdrop.region({x, y, end - x, 1}), target.region({x, y, end - x, 1}));
  };
  auto run = firstRunOf(area.y);
  for (int y = area.y; y < area.y + area.height; ++y) {
    int x = left;
    for (; run != runs_.end() && run->y == y; ++run) {
      const int start = std::max(run->x, left), stop = std::min(run->x + run->width, right);
      if (stop <= start) continue;
      copyRow(y, x, start);
      if (!run->opaque) {
        const PixelRect span{start, y, stop - start, 1};
        platform::blendWithMask(target.region(span), mask.region(span), backdrop.region(span),
                                target.region(span));
      }
      x = stop;
    }
    copyRow(y, x, right);
  }
}

namespace {

// What a mask changes of a screen of `bounds`, and the part of it whose effect picture is made.
struct MaskWork {
  Effect effect;
  const Image& shape;
  bool inverted;
  PixelRect area;
  std::optional<MaskGlass> glass;
  PixelRect made;
};

std::optional<MaskWork> maskWork(const ExportMask& mask,
                                 std::span<const std::shared_ptr<const Image>> maskImages,
                                 const PixelRect& bounds, const GlassKernel* glassKernel) {
  if (!(mask.alpha > 0) || mask.image < 0 || mask.image >= static_cast<std::int64_t>(maskImages.size()))
    return std::nullopt;
  const Effect effect = effectOf(mask.effect);
  // A glass reads the effect picture around its rectangle: the picture is made that far.
  std::optional<MaskGlass> glass =
      effect == Effect::stamp ? std::nullopt : maskGlass(mask, maskImages, glassKernel);
  // A blur or cell size of nothing leaves the picture as it is; a glass over it still bends it.
  if (!glass && stillPicture(mask, effect)) return std::nullopt;
  const Image& shape = *maskImages[static_cast<std::size_t>(mask.image)];
  const PixelRect shapeBox =
      outerPixels({mask.x, mask.y, static_cast<double>(shape.width()), static_cast<double>(shape.height())})
          .intersected(bounds);
  // Inverted, the effect shows wherever the shape is not, which is everywhere beyond its box.
  const bool inverted = mask.inverted && effect != Effect::stamp;
  const PixelRect area = inverted ? bounds : shapeBox;
  if (area.empty()) return std::nullopt;
  PixelRect made = area;
  if (glass) {
    const ExportMaskGlass& g = glass->glass;
    const PixelRect reach =
        refractionReach({g.x, g.y, g.width, g.height}, dispersion(g.rim)).intersected(bounds);
    if (!reach.empty()) {
      const int left = std::min(area.x, reach.x), top = std::min(area.y, reach.y);
      made = {left, top, std::max(area.x + area.width, reach.x + reach.width) - left,
              std::max(area.y + area.height, reach.y + reach.height) - top};
    }
  }
  return MaskWork{effect, shape, inverted, area, std::move(glass), made};
}

}  // namespace

PixelRect maskReach(const ExportMask& mask, std::span<const std::shared_ptr<const Image>> maskImages,
                    const PixelRect& bounds, const GlassKernel* glassKernel) {
  const std::optional<MaskWork> work = maskWork(mask, maskImages, bounds, glassKernel);
  if (!work) return {};
  return grown(work->made, effectMargin(mask, work->effect)).intersected(bounds);
}

ImageView MaskBuffer::part(int width, int height) {
  if (pixels_.width() < width || pixels_.height() < height)
    pixels_ = Image::unfilled(std::max(width, pixels_.width()), std::max(height, pixels_.height()));
  return pixels_.region({0, 0, width, height});
}

void applyMask(const ExportMask& mask, std::span<const std::shared_ptr<const Image>> maskImages,
               ImageView screen, const GlassKernel* glassKernel, MaskBuffer* buffer) {
  const std::optional<MaskWork> work = maskWork(mask, maskImages, screen.bounds(), glassKernel);
  if (!work) return;
  const auto& [effect, shape, inverted, area, glass, made] = *work;
  const ImageView target = screen.region(area);
  MaskBuffer own;
  const EffectPicture picture = effectPicture(mask, effect, shape, screen, made, buffer ? *buffer : own);
  if (glass) refractEffect(*glass, picture.view(), made, *glassKernel);
  ImageView result = picture.pixels.region(
      {picture.inner.x + area.x - made.x, picture.inner.y + area.y - made.y, area.width, area.height});
  std::optional<Image> blended;
  if (effect != Effect::stamp) {
    std::optional<Image> placed;
    const ConstImageView shapeMask = shapeOver(mask, shape, area, placed);
    if (inverted) {
      platform::blendWithMask(target, shapeMask, result);
    } else if (mask.alpha >= 1) {
      platform::blendWithMask(result, shapeMask, target);
      return;
    } else {
      blended = Image::copyOf(target);
      platform::blendWithMask(result, shapeMask, *blended);
      result = *blended;
    }
  }
  if (mask.alpha >= 1) {
    copyPixels(result, target);
  } else {
    platform::compositeOver(result, target, mask.alpha);
  }
}

}  // namespace muvra
