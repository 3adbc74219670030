// The plan of a frame's base, from geometry alone: no picture is decoded or drawn.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "export/FramePlan.hpp"

namespace muvra {
namespace {

using platform::PixelRect;

std::string text(const PixelRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// An empty list gives no text, not even its name, so a plan's text names only what there is.
std::string list(const char* name, const std::vector<PixelRect>& rects) {
  if (rects.empty()) return "";
  std::string out = std::string(" ") + name;
  for (const PixelRect& r : rects) out += " " + text(r);
  return out;
}

// A line for each part of each rows: "rows: planes ..." then "  part: draw ... still ... convert ...
// (still: s) wait ...".
std::string describe(const FramePlan& plan) {
  std::string out;
  // Bands are not marked in the text: one that is split into two rows prints two lines, as the
  // 8-row band with a landing from row 4 gives 0,0 16x4 and 0,4 16x4.
  for (const PlannedBand& band : plan.bands) {
    for (const PlannedRows& rows : band.rows) {
      out += text(rows.rows) + ":" + list("planes", rows.stretched) + "\n";
      for (const PlannedPart& part : rows.parts) {
        out += "  " + text(part.area) + ":" + list("draw", part.base) + list("still", part.still);
        if (!part.convert.empty()) out += " convert";
        for (const PlannedPart::Conversion& c : part.convert)
          out += " " + text(c.area) + (c.still ? "s" : "");
        out += list("wait", part.waiting) + "\n";
      }
    }
  }
  return out;
}

struct Case {
  const char* name;
  int width, height, bandRows;
  // Where planes can take the place of drawing. Odd columns are narrowed inwards: a landing on
  // columns 3 to 11 gives planes on 4 to 11, and column 3 is drawn.
  std::optional<PixelRect> landing;
  std::optional<PixelRect> live;  // the canvas without
  // One run for each canvas row, as its first column and the column after its last; 0,0 is an
  // empty run. Without runs, the cases expect planes that no card bounds.
  std::vector<std::pair<int, int>> opaqueRuns;
  std::pair<int, int> opaqueRows;
  // Layers hold back the conversion beneath them, covered areas are drawn in place of planes, and
  // hidden ones are left undrawn but still converted. Layers and covered areas widen to even
  // columns and to the full height of the rows: a covered 7,1 1x2 makes 6,0 2x8 drawn, and a layer
  // at 5,2 2x3 makes 4,0 4x8 wait.
  std::vector<PixelRect> layers, covered, hidden;
  const char* plan;
};

// GoogleTest finds this through the type's namespace, so it has to stay beside Case; without it a
// failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The card of a stage on rows 2...9 of a 16 x 12 canvas, opaque on columns 2...12 (narrowed to 12).
std::vector<std::pair<int, int>> cardRuns() {
  std::vector<std::pair<int, int>> runs(12, {0, 0});
  // The run ends before column 13. Planes need an even end, so they stop before 12 and span
  // columns 2 to 11, ten in all, and column 12 is drawn with the rest.
  for (int y = 2; y < 10; ++y) runs[static_cast<std::size_t>(y)] = {2, 13};
  return runs;
}

// Each row: canvas width, height and band rows; landing; live area; card runs and rows; layers,
// covered, hidden; the plan.
// clang-format off
const Case kCases[] = {
    {"drawn band by band", 16, 12, 8, {}, {}, {}, {}, {}, {}, {},
     "0,0 16x8:\n  0,0 16x8: draw 0,0 16x8 convert 0,0 16x8\n"
     "0,8 16x4:\n  0,8 16x4: draw 0,8 16x4 convert 0,8 16x4\n"},
    {"drawn whole, as one band", 16, 12, 12, {}, {}, {}, {}, {}, {}, {},
     "0,0 16x12:\n  0,0 16x12: draw 0,0 16x12 convert 0,0 16x12\n"},
    {"the screen from its planes over the whole canvas", 16, 12, 8, PixelRect{0, 0, 16, 12}, {}, {}, {}, {}, {}, {},
     "0,0 16x8: planes 0,0 16x8\n0,8 16x4: planes 0,8 16x4\n"},
    {"a landing starting within a band is taken from its first row", 16, 12, 8, PixelRect{2, 4, 12, 8}, {}, {}, {},
     {}, {}, {},
     "0,0 16x4:\n  0,0 16x4: draw 0,0 16x4 convert 0,0 16x4\n"
     "0,4 16x4: planes 2,4 12x4\n  0,4 2x4: draw 0,4 2x4 convert 0,4 2x4\n"
     "  14,4 2x4: draw 14,4 2x4 convert 14,4 2x4\n"
     "0,8 16x4: planes 2,8 12x4\n  0,8 2x4: draw 0,8 2x4 convert 0,8 2x4\n"
     "  14,8 2x4: draw 14,8 2x4 convert 14,8 2x4\n"},
    {"an odd landing narrowed to even columns", 16, 8, 8, PixelRect{3, 0, 9, 8}, {}, {}, {}, {}, {}, {},
     "0,0 16x8: planes 4,0 8x8\n  0,0 4x8: draw 0,0 4x8 convert 0,0 4x8\n"
     "  12,0 4x8: draw 12,0 4x8 convert 12,0 4x8\n"},
    {"what lies over the landing is drawn", 16, 8, 8, PixelRect{0, 0, 16, 8}, {}, {}, {}, {}, {{7, 1, 1, 2}}, {},
     "0,0 16x8: planes 0,0 6x8 8,0 8x8\n  6,0 2x8: draw 6,0 2x8 convert 6,0 2x8\n"},
    {"an odd last band is drawn", 16, 11, 8, PixelRect{0, 0, 16, 11}, {}, {}, {}, {}, {}, {},
     "0,0 16x8: planes 0,0 16x8\n0,8 16x3:\n  0,8 16x3: draw 0,8 16x3 convert 0,8 16x3\n"},
    {"the card's opaque rows and columns bound the planes", 16, 12, 8, PixelRect{0, 0, 16, 12}, {}, cardRuns(),
     {2, 10}, {}, {}, {},
     "0,0 16x2:\n  0,0 16x2: draw 0,0 16x2 convert 0,0 16x2\n"
     "0,2 16x6: planes 2,2 10x6\n  0,2 2x6: draw 0,2 2x6 convert 0,2 2x6\n"
     "  12,2 4x6: draw 12,2 4x6 convert 12,2 4x6\n"
     "0,8 16x2: planes 2,8 10x2\n  0,8 2x2: draw 0,8 2x2 convert 0,8 2x2\n"
     "  12,8 4x2: draw 12,8 4x2 convert 12,8 4x2\n"
     "0,10 16x2:\n  0,10 16x2: draw 0,10 16x2 convert 0,10 16x2\n"},
    {"the stage's still around its screen box", 16, 8, 8, {}, PixelRect{4, 2, 8, 4}, {}, {}, {}, {}, {},
     "0,0 16x8:\n  0,0 16x8: draw 4,2 8x4 still 0,0 16x2 0,2 4x4 12,2 4x4 0,6 16x2 convert 4,2 8x4 0,0 16x2s "
     "0,2 4x4s 12,2 4x4s 0,6 16x2s\n"},
    {"the parts under the layers wait for them", 16, 8, 8, {}, {}, {}, {}, {{5, 2, 2, 3}}, {}, {},
     "0,0 16x8:\n  0,0 16x8: draw 0,0 16x8 convert 0,0 4x8 8,0 8x8 wait 4,0 4x8\n"},
    {"a still beside a waiting part", 16, 8, 8, {}, PixelRect{4, 0, 12, 8}, {}, {}, {{0, 0, 2, 2}}, {}, {},
     "0,0 16x8:\n  0,0 16x8: draw 4,0 12x8 still 0,0 4x8 convert 4,0 12x8 2,0 2x8s wait 0,0 2x8\n"},
    {"nothing is drawn under what the camera hides", 16, 8, 8, {}, {}, {}, {}, {}, {}, {{4, 0, 4, 8}},
     "0,0 16x8:\n  0,0 16x8: draw 0,0 4x8 8,0 8x8 convert 0,0 16x8\n"},
};
// clang-format on

class FramePlanTest : public ::testing::TestWithParam<Case> {};

TEST_P(FramePlanTest, PlansTheBase) {
  const Case& c = GetParam();
  const PixelRect bounds{0, 0, c.width, c.height};
  // A case without a live area takes the whole canvas as live, so no still is expected. The values
  // are given by position and have to follow the order of FrameGeometry's fields.
  const FrameGeometry geometry{bounds,       c.bandRows,   c.landing, c.live.value_or(bounds),
                               c.opaqueRuns, c.opaqueRows, c.layers,  c.covered,
                               c.hidden};
  EXPECT_EQ(describe(planFrame(geometry)), c.plan);
}

INSTANTIATE_TEST_SUITE_P(Frames, FramePlanTest, ::testing::ValuesIn(kCases), [](const auto& frame) {
  // GoogleTest takes only letters, digits and underscores here and needs each name to be unique,
  // so two cases must not differ in punctuation alone. The cast keeps isalnum defined where char
  // is signed and negative.
  std::string name;
  for (const char ch : std::string(frame.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// A part drawn whole is planned as the same part within a band's plan.
TEST(FramePlanTest, APartDrawnWholeIsPlannedAsInItsBand) {
  const std::vector<PixelRect> layers{{5, 2, 2, 3}}, hidden{{10, 0, 2, 8}};
  // The band is as high as the canvas and there is no landing, so the plan is expected to start
  // with one part over the whole canvas, the same area that planPart is given.
  const FrameGeometry geometry{{0, 0, 16, 8}, 8, std::nullopt, {4, 0, 12, 8}, {}, {}, layers, {}, hidden};
  const PlannedPart part = planPart(geometry, {0, 0, 16, 8});
  const PlannedPart planned = planFrame(geometry).bands.at(0).rows.at(0).parts.at(0);
  EXPECT_EQ(part.base, planned.base);
  EXPECT_EQ(part.still, planned.still);
  EXPECT_EQ(part.convert, planned.convert);
  EXPECT_EQ(part.waiting, planned.waiting);
  // Two plans that are wrong in the same way would pass the checks above, so the base is also held
  // against fixed areas: the live columns 4 to 15 without the hidden 10 and 11.
  EXPECT_EQ(part.base, (std::vector<PixelRect>{{4, 0, 6, 8}, {12, 0, 4, 8}}));
}

}  // namespace
}  // namespace muvra
