#pragma once

#include <string_view>

#include "platform/Geometry.hpp"
#include "platform/draw/Painter.hpp"

// The one look of the overlay's controls: a dark rounded panel, the gradient capture button with its
// optional dot and its return keycap, keycaps, vertically centred text and the sizes the controls take.
// Everything is drawn in the caller's coordinates (y up); nothing is kept between calls.
namespace muvra::CapturePaint {

using platform::draw::Colour;
using platform::draw::Font;
using platform::draw::Painter;

// Button titles, the dot, keycap text.
inline constexpr Colour cream = Colour::rgb255(255, 244, 214);
// Panels, pills and the size label.
inline constexpr Colour panel = Colour::rgb255(24, 20, 30, 0.94);
// Keycap text: the monospaced face, 10.5 points, medium.
inline constexpr Font keyFont{platform::draw::FontFace::monospaced, 10.5, platform::draw::FontWeight::medium};

// The return symbol of the button's keycap (downwards arrow with corner leftwards).
inline constexpr std::string_view returnSymbol = "\u21B5";

// The system font in a size and weight; with digits of one width when `tabular`.
Font systemFont(double size, platform::draw::FontWeight weight, bool tabular = false);

// To the nearest whole number, halves away from zero.
double nearest(double value);

void drawPanel(Painter& painter, const platform::Rect& r);
platform::Size textSize(std::string_view text, const Font& font);
// (ceil(text width) + 12, ceil(text height) + 4) of the text in keyFont.
platform::Size keycapSize(std::string_view text);
// The capture button's width for a title, and the return keycap's height.
platform::Size buttonSize(std::string_view title, const Font& font, bool dot);
// Draws the text with the middle of its line at midY; answers x + the text's width.
double drawText(Painter& painter, std::string_view text, const Font& font, Colour colour, double x,
                double midY);
// Draws a keycap; answers where its text ends (x + 6 + the text's width).
double drawKeycap(Painter& painter, std::string_view text, Colour fill, Colour colour, double x, double midY);
void drawButton(Painter& painter, std::string_view title, const Font& font, bool dot, bool enabled,
                const platform::Rect& r, double hover);

}  // namespace muvra::CapturePaint
