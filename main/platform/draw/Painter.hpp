#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

// Vector drawing for the on-screen controls, on Cairo and Pango: paths, fills, strokes, linear
// gradients, shadows, a context alpha, transparency layers, pictures and text.
//
// User space is in points with its origin at the bottom-left corner of the target and y growing
// upwards, the way the controls lay themselves out; the pixels underneath run from the top. One point
// is one pixel. Text stays upright whatever the translation.
namespace muvra::platform::draw {

// An sRGB colour with straight alpha, components 0...1.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static constexpr Colour rgb255(int r, int g, int b, double a = 1) {
    return {r / 255.0, g / 255.0, b / 255.0, a};
  }
  static constexpr Colour white(double a = 1) { return {1, 1, 1, a}; }
  static constexpr Colour black(double a = 1) { return {0, 0, 0, a}; }
  constexpr Colour withAlpha(double a) const { return {red, green, blue, a}; }
  bool operator==(const Colour&) const = default;
};

// The two faces of the controls: the system's sans serif (Inter) and its monospaced face (DejaVu Sans
// Mono). Sizes are absolute, in points.
enum class FontFace { system, monospaced };
enum class FontWeight { regular = 400, medium = 500, semibold = 600 };

struct Font {
  FontFace face = FontFace::system;
  double size = 13;
  FontWeight weight = FontWeight::regular;
  bool tabularDigits = false;  // every digit as wide as the others, so numbers do not jitter
  bool operator==(const Font&) const = default;
};

// The width and height of one line of text in a font (the line's logical box: ascent, descent and
// line gap).
Size measureText(std::string_view text, const Font& font);

enum class LineCap { butt, round };
enum class LineJoin { miter, round };

struct StrokeStyle {
  double width = 1;
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
};

// A path of straight lines and circular arcs in user space, made of subpaths.
class Path {
 public:
  static Path rect(const Rect& r);
  // Corners of radius `radius`, at most half the shorter side.
  static Path roundedRect(const Rect& r, double radius);
  static Path oval(const Rect& r);

  void moveTo(Point p);
  void lineTo(Point p);
  // A line towards `corner` that turns into a circular arc of `radius` tangent to the line from
  // `corner` to `towards`, ending on that line.
  void arcThrough(Point corner, Point towards, double radius);
  void close();
  void append(const Path& other);
  // Even-odd filling: a subpath inside another makes a hole. The default is non-zero winding.
  void setEvenOdd(bool evenOdd) { evenOdd_ = evenOdd; }
  bool evenOdd() const { return evenOdd_; }
  bool empty() const { return ops_.empty(); }

  struct Op {
    enum class Kind { move, line, arc, ellipse, close };
    Kind kind = Kind::move;
    Point a;       // move, line: the point; arc: the corner; ellipse: the centre
    Point b;       // arc: towards; ellipse: the radii (x, y)
    double r = 0;  // arc: the radius
  };
  const std::vector<Op>& ops() const { return ops_; }

 private:
  std::vector<Op> ops_;
  bool evenOdd_ = false;
};

struct GradientStop {
  double location = 0;
  Colour colour;
};

// Text in one font whose runs have colours of their own.
struct TextRun {
  std::string text;
  Colour colour;
};

// Paints on 32-bit premultiplied pixels, one 0xAARRGGBB word each in the machine's byte order (blue
// first in memory on little-endian machines), rows `stride` bytes apart from the top. The painter
// borrows the pixels. Use on one thread.
class Painter {
 public:
  Painter(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  int width() const;
  int height() const;

  // Makes every pixel transparent.
  void clear();

  // The graphics state (translation, clip, alpha, shadow) is saved and restored as a whole.
  void save();
  void restore();
  void translate(double dx, double dy);
  void clip(const Rect& r);
  // Multiplies everything drawn afterwards (and the shadows) by `alpha`.
  void setAlpha(double alpha);
  // Fills and strokes drawn afterwards cast a shadow: their own coverage, blurred by `blur` (a radius
  // in points), shifted by `offset` (y up) and tinted with `colour`, underneath them. Text and pictures
  // cast none.
  void setShadow(Colour colour, double blur, Point offset);
  void clearShadow();

  // What is drawn until the matching end goes to a layer of its own, with alpha 1 and no shadow, which
  // then lands as one picture with the alpha of the state at begin. Only what falls inside `bounds`
  // counts. The state returns to what it was at begin.
  void beginTransparencyLayer(const Rect& bounds);
  void endTransparencyLayer();

  void fill(const Path& path, Colour colour);
  void fillRect(const Rect& r, Colour colour);
  void stroke(const Path& path, Colour colour, const StrokeStyle& style);
  // A linear gradient inside the path, along a line through the centre of the path's bounds at
  // `angleDegrees` (0 runs left to right, angles grow counter-clockwise), the first stop where that
  // line enters the bounds and the last where it leaves.
  void fillGradient(const Path& path, std::span<const GradientStop> stops, double angleDegrees);

  // One line of text with its logical box's lower-left corner at `origin`.
  void drawText(std::string_view text, const Font& font, Colour colour, Point origin);
  void drawText(std::span<const TextRun> runs, const Font& font, Point origin);
  // One line of text at the top-left of `box`, cut at the end with an ellipsis to fit its width.
  void drawTextTruncated(std::string_view text, const Font& font, Colour colour, const Rect& box);

  // A premultiplied RGBA picture scaled into `box`.
  void drawImage(ConstImageView picture, const Rect& box);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace muvra::platform::draw
