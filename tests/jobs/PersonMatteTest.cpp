// The person matte's own steps: the region search, the ramp and the mix with the previous matte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/PersonMatte.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::PersonMask;

// A mask drawn in text: '#' a person byte (200), '+' just a person (40), '-' just not (39), '.' 0.
PersonMask maskOf(const std::vector<std::string>& rows) {
  PersonMask mask{int(rows[0].size()), int(rows.size()), std::ptrdiff_t(rows[0].size()) + 3, {}};
  for (const std::string& row : rows) {
    for (char c : row) mask.bytes.push_back(c == '#' ? 200 : c == '+' ? 40 : c == '-' ? 39 : 0);
    mask.bytes.insert(mask.bytes.end(), 3, 250);  // padding past each row is never read
  }
  return mask;
}

std::vector<std::string> rowsOf(const std::vector<std::uint8_t>& region, int width) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < region.size(); i += width) {
    std::string row;
    for (int x = 0; x < width; ++x) row += region[i + x] == 255 ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(PersonMatteTest, KeepsTheLargestRegion) {
  const struct {
    const char* name;
    std::vector<std::string> mask;
    std::vector<std::string> region;  // empty: no region
  } cases[] = {
      {"every byte below the threshold", {"---", "-.-"}, {}},
      {"the larger of two", {"#..++", "#..++", "...+."}, {"...##", "...##", "...#."}},
      {"equal sizes: the first in memory order", {"..##", "....", "##.."}, {"..##", "....", "...."}},
      {"a corner joins nothing", {"#.#", ".#.", "##."}, {"...", ".#.", "##."}},
      {"a region that winds back", {"###.#", "#.#.#", "#.###"}, {"###.#", "#.#.#", "#.###"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonMask mask = maskOf(c.mask);
    const auto region = largestRegion(mask);
    if (c.region.empty()) {
      EXPECT_FALSE(region);
      continue;
    }
    ASSERT_TRUE(region);
    EXPECT_EQ(rowsOf(*region, mask.width), c.region);
  }
}

TEST(PersonMatteTest, TheRampMakesTheEdgeCrisp) {
  const std::pair<double, double> cases[] = {{0, 0}, {0.5, 0}, {0.675, 0.5}, {0.85, 1}, {1, 1}};
  for (const auto& [in, out] : cases) EXPECT_NEAR(matteRamp(in), out, 1e-12) << in;
}

// A grey picture with a sure person over all of it: its matte is white.
TEST(PersonMatteTest, MixesFortyPercentOfThePreviousMatte) {
  const Image frame(32, 18, platform::Rgba{120, 120, 120, 255});
  PersonMask sure{16, 9, 16, std::vector<std::uint8_t>(16 * 9, 255)};
  const platform::PixelRect square{7, 0, 18, 18};
  MatteSmoother smoother;
  const std::vector<std::uint8_t> first = personMatte(frame, sure, square, smoother);
  ASSERT_EQ(first.size(), 18u * 18u);
  EXPECT_EQ(first[9 * 18 + 9], 255) << "the first matte is not mixed";
  smoother.update(std::vector<std::uint8_t>(18 * 18, 100));
  EXPECT_EQ(personMatte(frame, sure, square, smoother)[9 * 18 + 9], 193) << "0.6 × 255 + 0.4 × 100";
  // A frame without a segmentation result is black; the next one is at most 0.6 white.
  const std::vector<std::uint8_t> black = personMatte(frame, std::nullopt, square, smoother);
  EXPECT_EQ(black, std::vector<std::uint8_t>(18 * 18, 0));
  smoother.update(black);
  EXPECT_EQ(personMatte(frame, sure, square, smoother)[9 * 18 + 9], 153);
  // Without any person byte, the limit blacks out even a bright mask; only the previous matte shows.
  PersonMask faint{16, 9, 16, std::vector<std::uint8_t>(16 * 9, 39)};
  EXPECT_EQ(personMatte(frame, faint, square, MatteSmoother{})[9 * 18 + 9], 0);
}

}  // namespace
}  // namespace muvra
