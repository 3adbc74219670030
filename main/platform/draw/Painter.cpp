/*
 * Draws paths, text and images with cairo and Pango into a caller's pixel buffer, using
 * coordinates whose y axis points up. Paths are recorded as a list of steps and replayed into
 * cairo when painted, because a shadowed shape has to be drawn several times: to measure it, to
 * make its blurred mask and to paint it. Alpha and shadow settings live beside the cairo context
 * in State, so save(), restore() and the transparency layers keep their own stacks in step with
 * cairo's. Fills, strokes and gradients cast shadows; text and images do not. Text is measured and
 * drawn through the same layout code, so the two agree.
 */
#include "platform/draw/Painter.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace muvra::platform::draw {
namespace {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
struct FreeDescription {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct UnrefAttributes {
  void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};
struct DestroySurface {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct DestroyContext {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct DestroyPattern {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};

using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, DestroySurface>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, DestroyPattern>;

// Grey anti-aliasing and unhinted advances: text measures the same wherever it lands, so what the
// controls size from measureText() is what they draw.
const cairo_font_options_t* fontOptions() {
  // Built on first use, shared by the threads' text contexts and kept until the program ends.
  static cairo_font_options_t* options = [] {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    return o;
  }();
  return options;
}

// Pango's default font map belongs to the calling thread; so does this context.
PangoContext* textContext() {
  thread_local std::unique_ptr<PangoContext, GObjectUnref> context([] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    pango_cairo_context_set_font_options(c, fontOptions());
    return c;
  }());
  return context.get();
}

// Builds the layout that both measuring and drawing use, so a font setting changed here affects
// the two alike.
LayoutPtr makeLayout(std::string_view text, const Font& font) {
  LayoutPtr layout(pango_layout_new(textContext()));
  std::unique_ptr<PangoFontDescription, FreeDescription> description(pango_font_description_new());
  pango_font_description_set_family(description.get(),
                                    font.face == FontFace::monospaced ? "DejaVu Sans Mono" : "Inter");
  pango_font_description_set_weight(description.get(), static_cast<PangoWeight>(font.weight));
  // An absolute size is in device units and does not depend on a screen resolution: a size of 13
  // becomes 13 x 1024 = 13312 Pango units.
  pango_font_description_set_absolute_size(description.get(), font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), description.get());
  // Line breaks in the text do not start new paragraphs, so text without a width limit stays on
  // one line.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  if (font.tabularDigits) {
    std::unique_ptr<PangoAttrList, UnrefAttributes> attributes(pango_attr_list_new());
    pango_attr_list_insert(attributes.get(), pango_attr_font_features_new("tnum"));
    pango_layout_set_attributes(layout.get(), attributes.get());
  }
  // The length is passed because a string_view need not end in a zero byte.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

// Uses the logical rectangle rather than the inked one, so spaces count towards the width and the
// height does not depend on which letters of a font appear.
Size layoutSize(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return Size{double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

guint16 channel(double value) {
  return static_cast<guint16>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// A CG-style tangent arc from the current point: a line to where the arc starts, then the arc.
void arcTo(cairo_t* cr, Point corner, Point towards, double radius) {
  if (!cairo_has_current_point(cr)) {
    cairo_move_to(cr, corner.x, corner.y);
    return;
  }
  double x0 = 0;
  double y0 = 0;
  cairo_get_current_point(cr, &x0, &y0);
  // Vector a runs from the corner back to the current point, and b from the corner towards the
  // next one.
  double ax = x0 - corner.x;
  double ay = y0 - corner.y;
  double bx = towards.x - corner.x;
  double by = towards.y - corner.y;
  double la = std::hypot(ax, ay);
  double lb = std::hypot(bx, by);
  double cross = ax * by - ay * bx;
  // With no radius, no length on one side or both sides on one line there is no arc to fit, and
  // the formulas below would divide by zero or run far off. The tolerance is scaled by both
  // lengths, so it works alike for tiny and large shapes.
  if (radius <= 0 || la == 0 || lb == 0 || std::abs(cross) <= 1e-9 * la * lb) {
    cairo_line_to(cr, corner.x, corner.y);
    return;
  }
  ax /= la;
  ay /= la;
  bx /= lb;
  by /= lb;
  // theta is the angle between the two sides. The arc touches them at distance t from the corner,
  // and its centre lies at distance d along the bisector. For a right angle and radius 10, theta /
  // 2 is 45 degrees, so t is 10 and d about 14.14.
  double theta = std::acos(std::clamp(ax * bx + ay * by, -1.0, 1.0));
  double t = radius / std::tan(theta / 2);
  double d = radius / std::sin(theta / 2);
  double mx = ax + bx;
  double my = ay + by;
  double lm = std::hypot(mx, my);
  double cx = corner.x + mx / lm * d;
  double cy = corner.y + my / lm * d;
  double t1x = corner.x + ax * t;
  double t1y = corner.y + ay * t;
  double t2x = corner.x + bx * t;
  double t2y = corner.y + by * t;
  // Cairo would join the current point to the arc's start by itself; the explicit line makes the
  // straight part end exactly at the tangent point.
  cairo_line_to(cr, t1x, t1y);
  double from = std::atan2(t1y - cy, t1x - cx);
  double to = std::atan2(t2y - cy, t2x - cx);
  // The way in is -a and the way out b: a left turn sweeps the angles upwards.
  if (-(ax * by - ay * bx) > 0) {
    cairo_arc(cr, cx, cy, radius, from, to);
  } else {
    cairo_arc_negative(cr, cx, cy, radius, from, to);
  }
}

// Adds the steps to whatever path the context already holds, so callers that want just these steps
// clear it first. Coordinates go through the matrix set at the time of the call.
void replay(cairo_t* cr, std::span<const Path::Op> ops) {
  for (const Path::Op& op : ops) {
    switch (op.kind) {
      case Path::Op::Kind::move:
        cairo_move_to(cr, op.a.x, op.a.y);
        break;
      case Path::Op::Kind::line:
        cairo_line_to(cr, op.a.x, op.a.y);
        break;
      case Path::Op::Kind::arc:
        arcTo(cr, op.a, op.b, op.r);
        break;
      case Path::Op::Kind::ellipse:
        // A zero radius would make the scaling matrix impossible to invert and put the cairo
        // context into a lasting error state, so flat ellipses are skipped.
        if (op.b.x > 0 && op.b.y > 0) {
          cairo_matrix_t saved;
          cairo_get_matrix(cr, &saved);
          cairo_translate(cr, op.a.x, op.a.y);
          cairo_scale(cr, op.b.x, op.b.y);
          // Without a new subpath, cairo would draw a line from the previous point to the start of
          // the circle.
          cairo_new_sub_path(cr);
          cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
          cairo_close_path(cr);
          // The scaling applies while the unit circle is added and not to later painting; a stroke
          // under it would get a line of uneven width.
          cairo_set_matrix(cr, &saved);
        }
        break;
      case Path::Op::Kind::close:
        cairo_close_path(cr);
        break;
    }
  }
}

// One pass of a box blur of radius r along rows (step 1) or columns (step = stride) of an 8-bit mask;
// pixels outside count as 0.
void boxPass(const uint8_t* src, uint8_t* dst, int lines, int length, std::ptrdiff_t lineStep,
             std::ptrdiff_t step, int r) {
  // A running sum makes the cost per pixel independent of r: each step adds the pixel entering the
  // window and takes off the one leaving it. For r = 1, the pixels 0, 90, 0 give a sum of 90 at
  // each place and (90 + 1) / 3 = 30 as output. src and dst must not overlap, because a source
  // pixel is read again after its place in dst has been written.
  const int div = 2 * r + 1;
  for (int line = 0; line < lines; ++line) {
    const uint8_t* s = src + line * lineStep;
    uint8_t* d = dst + line * lineStep;
    auto at = [&](int i) -> int { return i >= 0 && i < length ? s[i * step] : 0; };
    int sum = 0;
    for (int i = -r; i <= r; ++i) sum += at(i);
    for (int i = 0; i < length; ++i) {
      d[i * step] = static_cast<uint8_t>((sum + div / 2) / div);
      sum += at(i + r + 1) - at(i - r);
    }
  }
}

// Three box blurs whose sizes together approximate a Gaussian of `sigma`.
void blurMask(uint8_t* data, int width, int height, std::ptrdiff_t stride, double sigma) {
  if (sigma < 0.5 || width <= 0 || height <= 0) return;
  constexpr int passes = 3;
  // Picks two neighbouring odd box widths around the ideal one and how many passes use the
  // smaller. For sigma 2 the ideal is about 4.12, so the widths are 3 and 5; m is 1.5, which
  // rounds to 2, giving passes of width 3, 3 and 5.
  double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  int upper = lower + 2;
  double m = (12 * sigma * sigma - passes * lower * lower - 4.0 * passes * lower - 3.0 * passes) /
             (-4.0 * lower - 4);
  int lowerCount = static_cast<int>(std::lround(m));
  std::vector<uint8_t> scratch(static_cast<size_t>(stride) * height);
  for (int pass = 0; pass < passes; ++pass) {
    int r = ((pass < lowerCount ? lower : upper) - 1) / 2;
    // A box one pixel wide changes nothing. Skipping it is possible because a full pass ends with
    // its result back in `data`.
    if (r <= 0) continue;
    // Rows go into the scratch buffer and columns come back, with line and pixel steps swapped for
    // the second call.
    boxPass(data, scratch.data(), height, width, stride, 1, r);
    boxPass(scratch.data(), data, width, height, 1, stride, r);
  }
}

struct DeviceBox {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  // The comparisons are strict, so boxes that merely share an edge do not meet.
  bool meets(const DeviceBox& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  void add(const DeviceBox& o) {
    x0 = std::min(x0, o.x0);
    y0 = std::min(y0, o.y0);
    x1 = std::max(x1, o.x1);
    y1 = std::max(y1, o.y1);
  }
};

// Transforms all four corners and takes their bounds, because the flipped y axis swaps which
// corner is lowest and a rotated matrix would move the extremes to other corners. The box starts
// inside out at infinity, so the first corner sets all its sides.
DeviceBox userToDevice(cairo_t* cr, double x0, double y0, double x1, double y1) {
  double xs[4] = {x0, x1, x0, x1};
  double ys[4] = {y0, y0, y1, y1};
  DeviceBox box{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i < 4; ++i) {
    cairo_user_to_device(cr, &xs[i], &ys[i]);
    box.add(DeviceBox{xs[i], ys[i], xs[i], ys[i]});
  }
  return box;
}

}  // namespace

Size measureText(std::string_view text, const Font& font) { return layoutSize(makeLayout(text, font).get()); }

// ---- Path

Path Path::rect(const Rect& r) {
  Path p;
  p.moveTo({r.x, r.y});
  p.lineTo({r.x + r.width, r.y});
  p.lineTo({r.x + r.width, r.y + r.height});
  p.lineTo({r.x, r.y + r.height});
  p.close();
  return p;
}

Path Path::roundedRect(const Rect& r, double radius) {
  // The radius is held to half the shorter side, so opposite corners cannot overlap: 30 asked of a
  // 100 x 20 rectangle becomes 10 and gives round ends. A negative radius counts as 0 and gives a
  // plain rectangle.
  double q = std::clamp(radius, 0.0, std::min(std::abs(r.width), std::abs(r.height)) / 2);
  if (q <= 0) return rect(r);
  double x0 = r.x;
  double y0 = r.y;
  double x1 = r.x + r.width;
  double y1 = r.y + r.height;
  Path p;
  // Starts past the first corner, leaving room for the last arc to end at this very point.
  p.moveTo({x0 + q, y0});
  p.arcThrough({x1, y0}, {x1, y1}, q);
  p.arcThrough({x1, y1}, {x0, y1}, q);
  p.arcThrough({x0, y1}, {x0, y0}, q);
  p.arcThrough({x0, y0}, {x1, y0}, q);
  p.close();
  return p;
}

Path Path::oval(const Rect& r) {
  Path p;
  // In an ellipse step `a` is the centre and `b` holds the two radii, unlike in an arc, where both
  // are points.
  p.ops_.push_back(
      Op{Op::Kind::ellipse, {r.x + r.width / 2, r.y + r.height / 2}, {r.width / 2, r.height / 2}, 0});
  return p;
}

void Path::moveTo(Point p) { ops_.push_back(Op{Op::Kind::move, p, {}, 0}); }
void Path::lineTo(Point p) { ops_.push_back(Op{Op::Kind::line, p, {}, 0}); }
void Path::arcThrough(Point corner, Point towards, double radius) {
  ops_.push_back(Op{Op::Kind::arc, corner, towards, radius});
}
void Path::close() { ops_.push_back(Op{Op::Kind::close, {}, {}, 0}); }
// Takes over the steps alone; this path keeps its own fill rule.
void Path::append(const Path& other) { ops_.insert(ops_.end(), other.ops_.begin(), other.ops_.end()); }

// ---- Painter

struct Painter::State {
  // The settings that cairo's own save and restore know nothing about. They are applied by hand:
  // alpha is multiplied into colours and the shadow is drawn separately.
  struct Graphics {
    double alpha = 1;
    bool shadow = false;
    Colour shadowColour;
    double blur = 0;
    Point offset;
  };

  SurfacePtr surface;
  std::unique_ptr<cairo_t, DestroyContext> cr;
  int width = 0;
  int height = 0;
  Graphics graphics;
  // Grows and shrinks together with cairo's stack in save() and restore().
  std::vector<Graphics> saved;
  // The settings outside each open transparency layer, put back when the layer ends. Layers and
  // saves must nest properly, since both also push onto cairo's single stack.
  std::vector<Graphics> layers;

  void source(Colour c) const {
    cairo_set_source_rgba(cr.get(), c.red, c.green, c.blue, c.alpha * graphics.alpha);
  }

  // `origin` is the lower left corner of the text box in y-up coordinates, while Pango draws
  // downwards from the upper left. In a picture 100 high, with no translation, an origin y of 10
  // and text 16 high put the upper edge at 26, which is device y 74. Drawing then happens without
  // the flip, which would mirror the letters. The colour must be set before the call.
  void showLayout(PangoLayout* layout, Point origin) {
    Size size = layoutSize(layout);
    double x = origin.x;
    double y = origin.y + size.height;
    cairo_user_to_device(cr.get(), &x, &y);
    cairo_save(cr.get());
    cairo_identity_matrix(cr.get());
    cairo_move_to(cr.get(), x, y);
    pango_cairo_show_layout(cr.get(), layout);
    cairo_restore(cr.get());
  }

  // Draws the shadow of a fill (no stroke style) or a stroke of `path` whose own alpha is
  // `shapeAlpha`. Subpaths whose blurred shadows cannot meet are blurred apart, so a frame of small
  // marks around a large area costs what its marks cost.
  void castShadow(const Path& path, double shapeAlpha, const StrokeStyle* stroke) {
    if (!graphics.shadow || graphics.shadowColour.alpha <= 0 || shapeAlpha <= 0) return;
    cairo_t* c = cr.get();
    const auto& ops = path.ops();
    // The blur value counts as two standard deviations. The margin covers three of them plus two
    // pixels for rounding: a blur of 8 gives sigma 4 and a margin of 14.
    const double sigma = graphics.blur / 2;
    const double margin = std::ceil(3 * sigma) + 2;

    struct Group {
      DeviceBox box;
      std::vector<std::pair<size_t, size_t>> spans;  // [begin, end) of ops
    };
    std::vector<Group> groups;
    size_t begin = 0;
    // Ends the current span before op `end` and makes it a group with its own device box. A span
    // that covers no area, such as a lone move, is dropped and casts no shadow.
    auto closeSpan = [&](size_t end) {
      if (end <= begin) return;
      cairo_new_path(c);
      replay(c, std::span(ops).subspan(begin, end - begin));
      double x0, y0, x1, y1;
      if (stroke) {
        cairo_set_line_width(c, stroke->width);
        cairo_stroke_extents(c, &x0, &y0, &x1, &y1);
      } else {
        cairo_fill_extents(c, &x0, &y0, &x1, &y1);
      }
      cairo_new_path(c);
      if (x1 <= x0 || y1 <= y0) {
        begin = end;
        return;
      }
      DeviceBox box = userToDevice(c, x0, y0, x1, y1);
      // Widening by the margin makes two boxes meet whenever their blurred shadows could overlap.
      // Such shapes have to share one mask, or the shadow would be painted twice where they cross.
      box.x0 -= margin;
      box.y0 -= margin;
      box.x1 += margin;
      box.y1 += margin;
      groups.push_back(Group{box, {{begin, end}}});
      begin = end;
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      // A move starts a new span. An ellipse is a whole subpath by itself, so the span is closed
      // both before and after it.
      if (ops[i].kind == Path::Op::Kind::move || ops[i].kind == Path::Op::Kind::ellipse) closeSpan(i);
      if (ops[i].kind == Path::Op::Kind::ellipse) closeSpan(i + 1);
    }
    closeSpan(ops.size());
    // Merge groups whose boxes meet until none do.
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t i = 0; i < groups.size() && !merged; ++i) {
        for (size_t j = i + 1; j < groups.size(); ++j) {
          if (!groups[i].box.meets(groups[j].box)) continue;
          // The grown box may now reach groups that were passed over earlier, so the search starts
          // again after a merge. Each merge removes one group, so the loop ends.
          groups[i].box.add(groups[j].box);
          groups[i].spans.insert(groups[i].spans.end(), groups[j].spans.begin(), groups[j].spans.end());
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
          break;
        }
      }
    }

    // The offset is in y-up points; device y runs down.
    const double ox = graphics.offset.x;
    const double oy = -graphics.offset.y;
    double cx0, cy0, cx1, cy1;
    cairo_clip_extents(c, &cx0, &cy0, &cx1, &cy1);
    DeviceBox clipBox = userToDevice(c, cx0, cy0, cx1, cy1);
    // Wide blurs are worked out on a smaller mask, which costs less and hardly shows once blurred:
    // sigma 6 gives k = 2, sigma 9 gives 3, and 12 or more gives 4. Below 6 the mask keeps full
    // size.
    const int k = sigma >= 6 ? std::min(4, static_cast<int>(sigma / 3)) : 1;

    for (const Group& group : groups) {
      // Only what lands inside the clip matters.
      DeviceBox land{std::max(group.box.x0 + ox, clipBox.x0), std::max(group.box.y0 + oy, clipBox.y0),
                     std::min(group.box.x1 + ox, clipBox.x1), std::min(group.box.y1 + oy, clipBox.y1)};
      if (land.x1 <= land.x0 || land.y1 <= land.y0) continue;
      // The source rectangle, widened to whole pixels.
      int sx0 = static_cast<int>(std::floor(land.x0 - ox - margin));
      int sy0 = static_cast<int>(std::floor(land.y0 - oy - margin));
      int sx1 = static_cast<int>(std::ceil(land.x1 - ox + margin));
      int sy1 = static_cast<int>(std::ceil(land.y1 - oy + margin));
      // The margin around the landing area takes in parts of the shape outside the clip whose blur
      // still reaches into it. The division rounds up: 101 pixels at k = 4 need a mask 26 wide.
      int mw = (sx1 - sx0 + k - 1) / k;
      int mh = (sy1 - sy0 + k - 1) / k;
      if (mw <= 0 || mh <= 0) continue;

      SurfacePtr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, mw, mh));
      {
        std::unique_ptr<cairo_t, DestroyContext> m(cairo_create(mask.get()));
        cairo_matrix_t ctm;
        cairo_get_matrix(c, &ctm);
        cairo_matrix_t shift;
        cairo_matrix_init_translate(&shift, -sx0, -sy0);
        cairo_matrix_t scale;
        cairo_matrix_init_scale(&scale, 1.0 / k, 1.0 / k);
        cairo_matrix_t tmp;
        cairo_matrix_t full;
        // The product applies its first matrix first: user to device, then to the mask's origin,
        // then down by k. With sx0 = 30 and k = 4, device x 130 lands at mask x 25.
        cairo_matrix_multiply(&tmp, &ctm, &shift);
        cairo_matrix_multiply(&full, &tmp, &scale);
        cairo_set_matrix(m.get(), &full);
        for (const auto& [from, to] : group.spans) replay(m.get(), std::span(ops).subspan(from, to - from));
        // Just the shape's own alpha goes into the mask. The painter's alpha comes in with the
        // shadow colour below, so it is not applied twice.
        cairo_set_source_rgba(m.get(), 0, 0, 0, std::min(1.0, shapeAlpha));
        if (stroke) {
          cairo_set_line_width(m.get(), stroke->width);
          cairo_set_line_cap(m.get(),
                             stroke->cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
          cairo_set_line_join(
              m.get(), stroke->join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
          cairo_stroke(m.get());
        } else {
          cairo_set_fill_rule(m.get(), path.evenOdd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
          cairo_fill(m.get());
        }
      }
      // Cairo has to finish its drawing before the bytes are changed directly, and be told
      // afterwards that they changed, or it may use stale contents.
      cairo_surface_flush(mask.get());
      blurMask(cairo_image_surface_get_data(mask.get()), mw, mh, cairo_image_surface_get_stride(mask.get()),
               sigma / k);
      cairo_surface_mark_dirty(mask.get());

      PatternPtr pattern(cairo_pattern_create_for_surface(mask.get()));
      cairo_matrix_t translate;
      // A pattern matrix maps from the target back to the pattern, so this undoes the placing
      // above and includes the shadow's offset. With sx0 = 30, ox = 5 and k = 4, device x 135
      // reads mask x 25.
      cairo_matrix_init_translate(&translate, -(sx0 + ox), -(sy0 + oy));
      cairo_matrix_t scale;
      cairo_matrix_init_scale(&scale, 1.0 / k, 1.0 / k);
      cairo_matrix_t toMask;
      cairo_matrix_multiply(&toMask, &translate, &scale);
      cairo_pattern_set_matrix(pattern.get(), &toMask);
      cairo_pattern_set_filter(pattern.get(), k > 1 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_FAST);
      cairo_save(c);
      // The matrix above expects device pixels, so the flip and any translation are taken out
      // while the mask is painted. The clip stays in force.
      cairo_identity_matrix(c);
      source(graphics.shadowColour);
      cairo_mask(c, pattern.get());
      cairo_restore(c);
    }
  }
};

// Paints straight into `pixels`, which stays the caller's and must outlive the painter. A row
// needs four bytes a pixel, so a width of 100 takes a stride of at least 400; a stride that cairo
// itself refuses shows in the surface status and throws as well.
Painter::Painter(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride)
    : state_(std::make_unique<State>()) {
  if (width <= 0 || height <= 0 || stride < std::ptrdiff_t{width} * 4)
    throw std::invalid_argument("a painter needs a picture");
  state_->surface.reset(cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height,
                                                            static_cast<int>(stride)));
  if (cairo_surface_status(state_->surface.get()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cannot paint: ") +
                             cairo_status_to_string(cairo_surface_status(state_->surface.get())));
  state_->cr.reset(cairo_create(state_->surface.get()));
  state_->width = width;
  state_->height = height;
  // y up, origin at the bottom-left.
  cairo_matrix_t flip;
  // Maps y to height - y: in a picture 100 high, y = 10 becomes device row 90.
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
  cairo_set_matrix(state_->cr.get(), &flip);
  cairo_set_antialias(state_->cr.get(), CAIRO_ANTIALIAS_GRAY);
}

Painter::~Painter() {
  // Makes cairo finish pending drawing, so the caller's buffer holds the complete picture once the
  // painter is gone.
  if (state_ && state_->surface) cairo_surface_flush(state_->surface.get());
}

int Painter::width() const { return state_->width; }
int Painter::height() const { return state_->height; }

void Painter::clear() {
  cairo_t* c = state_->cr.get();
  cairo_save(c);
  // Makes the pixels transparent instead of painting a colour, inside the current clip. The save
  // and restore around it keep the operator from affecting later drawing.
  cairo_set_operator(c, CAIRO_OPERATOR_CLEAR);
  cairo_paint(c);
  cairo_restore(c);
}

void Painter::save() {
  state_->saved.push_back(state_->graphics);
  cairo_save(state_->cr.get());
}

void Painter::restore() {
  // A restore without a matching save is ignored; passing it on would put the cairo context into
  // an error state.
  if (state_->saved.empty()) return;
  state_->graphics = state_->saved.back();
  state_->saved.pop_back();
  cairo_restore(state_->cr.get());
}

void Painter::translate(double dx, double dy) { cairo_translate(state_->cr.get(), dx, dy); }

void Painter::clip(const Rect& r) {
  cairo_rectangle(state_->cr.get(), r.x, r.y, r.width, r.height);
  cairo_clip(state_->cr.get());
}

// Replaces the current alpha instead of multiplying it, so nested settings do not add up.
void Painter::setAlpha(double alpha) { state_->graphics.alpha = std::clamp(alpha, 0.0, 1.0); }

void Painter::setShadow(Colour colour, double blur, Point offset) {
  state_->graphics.shadow = true;
  state_->graphics.shadowColour = colour;
  state_->graphics.blur = std::max(0.0, blur);
  state_->graphics.offset = offset;
}

void Painter::clearShadow() { state_->graphics.shadow = false; }

// Drawing until endTransparencyLayer() goes into a separate picture, with full alpha and no
// shadow, and is then laid down once with the outer alpha. Two overlapping opaque shapes at alpha
// 0.5 thus come out evenly at 0.5, where painting them singly would give 0.75 in the overlap.
void Painter::beginTransparencyLayer(const Rect& bounds) {
  cairo_t* c = state_->cr.get();
  state_->layers.push_back(state_->graphics);
  cairo_save(c);
  // Clipping before the group is pushed limits the intermediate picture to the bounds.
  cairo_rectangle(c, bounds.x, bounds.y, bounds.width, bounds.height);
  cairo_clip(c);
  cairo_push_group(c);
  state_->graphics.alpha = 1;
  state_->graphics.shadow = false;
}

void Painter::endTransparencyLayer() {
  if (state_->layers.empty()) return;
  cairo_t* c = state_->cr.get();
  PatternPtr layer(cairo_pop_group(c));
  // The outer settings come back before painting, because the layer is laid down with their alpha
  // and not with the 1 used inside.
  state_->graphics = state_->layers.back();
  state_->layers.pop_back();
  cairo_set_source(c, layer.get());
  cairo_paint_with_alpha(c, state_->graphics.alpha);
  cairo_restore(c);
}

void Painter::fill(const Path& path, Colour colour) {
  // The shadow goes down first so that the shape covers it. Measuring it uses up the context's
  // path, which is why the path is replayed afterwards.
  state_->castShadow(path, colour.alpha, nullptr);
  cairo_t* c = state_->cr.get();
  cairo_new_path(c);
  replay(c, path.ops());
  cairo_set_fill_rule(c, path.evenOdd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  state_->source(colour);
  cairo_fill(c);
}

void Painter::fillRect(const Rect& r, Colour colour) { fill(Path::rect(r), colour); }

void Painter::stroke(const Path& path, Colour colour, const StrokeStyle& style) {
  state_->castShadow(path, colour.alpha, &style);
  cairo_t* c = state_->cr.get();
  cairo_new_path(c);
  replay(c, path.ops());
  cairo_set_line_width(c, style.width);
  cairo_set_line_cap(c, style.cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(c, style.join == LineJoin::round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
  state_->source(colour);
  cairo_stroke(c);
}

void Painter::fillGradient(const Path& path, std::span<const GradientStop> stops, double angleDegrees) {
  if (stops.empty()) return;
  // The shadow is cast as if by an opaque shape; the alpha of the stops does not weaken it.
  state_->castShadow(path, 1, nullptr);
  cairo_t* c = state_->cr.get();
  cairo_new_path(c);
  replay(c, path.ops());
  double x0, y0, x1, y1;
  cairo_path_extents(c, &x0, &y0, &x1, &y1);
  double angle = angleDegrees * std::numbers::pi / 180;
  double dx = std::cos(angle);
  double dy = std::sin(angle);
  // Half the length of the box as seen along the gradient's direction, so the first and last
  // colours reach its outermost corners. A 100 x 40 box gives 50 at 0 degrees, 20 at 90 and about
  // 49.5 at 45.
  double half = (x1 - x0) / 2 * std::abs(dx) + (y1 - y0) / 2 * std::abs(dy);
  double mx = (x0 + x1) / 2;
  double my = (y0 + y1) / 2;
  PatternPtr gradient(
      cairo_pattern_create_linear(mx - dx * half, my - dy * half, mx + dx * half, my + dy * half));
  for (const GradientStop& stop : stops) {
    cairo_pattern_add_color_stop_rgba(gradient.get(), stop.location, stop.colour.red, stop.colour.green,
                                      stop.colour.blue, stop.colour.alpha * state_->graphics.alpha);
  }
  cairo_set_fill_rule(c, path.evenOdd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_set_source(c, gradient.get());
  cairo_fill(c);
}

void Painter::drawText(std::string_view text, const Font& font, Colour colour, Point origin) {
  auto layout = makeLayout(text, font);
  state_->source(colour);
  state_->showLayout(layout.get(), origin);
}

void Painter::drawText(std::span<const TextRun> runs, const Font& font, Point origin) {
  std::string text;
  // The runs are joined and laid out as one text, so spacing across their borders is the same as
  // in unbroken text.
  for (const TextRun& run : runs) text += run.text;
  auto layout = makeLayout(text, font);
  // A font with tabular digits already has an attribute list, which must be extended and not
  // replaced, or the digits would lose their equal width. Otherwise a new list is made and owned
  // here.
  PangoAttrList* attributes = pango_layout_get_attributes(layout.get());
  std::unique_ptr<PangoAttrList, UnrefAttributes> owned;
  if (!attributes) {
    owned.reset(pango_attr_list_new());
    attributes = owned.get();
  }
  guint index = 0;
  for (const TextRun& run : runs) {
    // Attribute ranges count bytes, not characters, which is what the size of the run's text
    // gives.
    guint end = index + static_cast<guint>(run.text.size());
    PangoAttribute* colour = pango_attr_foreground_new(channel(run.colour.red), channel(run.colour.green),
                                                       channel(run.colour.blue));
    // Pango takes an alpha of 0 as not set, which would not hide the text, so the lowest value
    // used is 1 of 65535.
    PangoAttribute* alpha = pango_attr_foreground_alpha_new(
        std::max<guint16>(1, channel(run.colour.alpha * state_->graphics.alpha)));
    colour->start_index = alpha->start_index = index;
    colour->end_index = alpha->end_index = end;
    // The list takes ownership of the attributes, so they are not freed here.
    pango_attr_list_insert(attributes, colour);
    pango_attr_list_insert(attributes, alpha);
    index = end;
  }
  // Set again even when the list is the layout's own, so that the layout takes note of the added
  // colours.
  pango_layout_set_attributes(layout.get(), attributes);
  state_->showLayout(layout.get(), origin);
}

void Painter::drawTextTruncated(std::string_view text, const Font& font, Colour colour, const Rect& box) {
  if (box.width <= 0) return;
  auto layout = makeLayout(text, font);
  pango_layout_set_width(layout.get(), static_cast<int>(box.width * PANGO_SCALE));
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  Size size = layoutSize(layout.get());
  state_->source(colour);
  // Aligns the text with the upper edge of the box: for y = 10, a height of 30 and text 16 high,
  // the origin is 24 and the text ends at 40.
  state_->showLayout(layout.get(), Point{box.x, box.y + box.height - size.height});
}

void Painter::drawImage(ConstImageView picture, const Rect& box) {
  if (picture.empty() || box.width <= 0 || box.height <= 0) return;
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width(), picture.height()));
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + std::ptrdiff_t{y} * stride);
    for (int x = 0; x < picture.width(); ++x) {
      Rgba p = picture.pixel(x, y);
      // Cairo reads the pixel as one native-endian word with alpha in the top byte and expects
      // colours already multiplied by alpha; the channels are packed here unchanged.
      row[x] = uint32_t{p.a} << 24 | uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  cairo_t* c = state_->cr.get();
  cairo_save(c);
  // Picture rows run down while y runs up, so the origin moves to the upper edge of the box and
  // the vertical scale is negative. A picture 50 high in a box 100 high is scaled by -2, which
  // puts its first row at the top.
  cairo_translate(c, box.x, box.y + box.height);
  cairo_scale(c, box.width / picture.width(), -box.height / picture.height());
  cairo_set_source_surface(c, surface.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(c, state_->graphics.alpha);
  cairo_restore(c);
}

}  // namespace muvra::platform::draw
