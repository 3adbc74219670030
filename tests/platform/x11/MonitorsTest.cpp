/*
 * Checks how monitor ids, order and coordinates are derived, on hand-made data and with no X
 * connection. Monitors is built straight from a vector in which a helper fills just id, primary
 * flag and root rectangle; list order and frames are then the constructor's work. One rule ties
 * the expected values together: the leading monitor's root origin becomes (0, 0) and the rest are
 * measured from it.
 */
#include <gtest/gtest.h>
// Xlib defines None as a macro and gtest declares a type of that name, so gtest comes first.
#include <stdexcept>

#include "platform/x11/Monitors.hpp"

namespace muvra::platform::x11 {
namespace {

TEST(DisplayId, IsTheFirstOutputElseTheNameAtom) {
  struct Case {
    std::vector<RROutput> outputs;
    Atom name;
    uint32_t id;
  };
  // Cases are taken by non-const reference because XRRMonitorInfo::outputs is a pointer to
  // non-const, here aimed at the case's own vector.
  for (auto& c : std::vector<Case>{{{0x3c}, 0x1a5, 0x3c}, {{0x41, 0x3c}, 0x1a5, 0x41}, {{}, 0x1a5, 0x1a5}}) {
    XRRMonitorInfo info{};
    info.name = c.name;
    info.noutput = static_cast<int>(c.outputs.size());
    info.outputs = c.outputs.data();
    EXPECT_EQ(displayId(info), c.id) << "outputs " << c.outputs.size();
  }
}

Monitor monitor(uint32_t id, bool primary, Rect root) {
  Monitor m;
  m.id = id;
  m.primary = primary;
  m.root = root;
  return m;
}

TEST(Monitors, PutThePrimaryFirstAndMeasureFromItsOrigin) {
  struct Case {
    const char* what;
    std::vector<Monitor> given;
    std::vector<uint32_t> order;
    std::vector<Rect> frames;
  };
  // In "primary right" the left neighbour's x is 0 - 1920 = -1920. In the third case y becomes 0 -
  // 360 = -360, and the monitors that are not primary keep their given order, 1 before 2.
  std::vector<Case> cases{
      {"primary left",
       {monitor(1, true, {0, 0, 2560, 1440}), monitor(2, false, {2560, 0, 1920, 1080})},
       {1, 2},
       {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}}},
      {"primary right",
       {monitor(1, false, {0, 0, 1920, 1080}), monitor(2, true, {1920, 0, 2560, 1440})},
       {2, 1},
       {{0, 0, 2560, 1440}, {-1920, 0, 1920, 1080}}},
      {"primary lower, third in the middle",
       {monitor(1, false, {2560, 0, 800, 600}), monitor(2, false, {0, 0, 100, 100}),
        monitor(3, true, {0, 360, 2560, 1440})},
       {3, 1, 2},
       {{0, 0, 2560, 1440}, {2560, -360, 800, 600}, {0, -360, 100, 100}}},
      {"none primary: the first leads",
       {monitor(1, false, {100, 50, 800, 600}), monitor(2, false, {0, 0, 100, 50})},
       {1, 2},
       {{0, 0, 800, 600}, {-100, -50, 100, 50}}},
  };
  for (const auto& c : cases) {
    Monitors monitors(c.given);
    ASSERT_EQ(monitors.list().size(), c.order.size()) << c.what;
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_EQ(monitors.list()[i].id, c.order[i]) << c.what;
      EXPECT_EQ(monitors.list()[i].frame, c.frames[i]) << c.what << " #" << i;
      // Holds for the last case too: its leader was given as not primary and is listed as primary.
      EXPECT_EQ(monitors.list()[i].primary, i == 0) << c.what;
    }
  }
}

TEST(Monitors, ConvertBetweenRootAndQuartz) {
  Monitors monitors({monitor(1, false, {0, 0, 1920, 1080}), monitor(2, true, {1920, 200, 2560, 1440})});
  EXPECT_EQ(monitors.origin(), (Point{1920, 200}));
  // 2000 - 1920 = 80 and 300 - 200 = 100; the size is untouched.
  EXPECT_EQ(monitors.toQuartz(Rect{2000, 300, 10, 20}), (Rect{80, 100, 10, 20}));
  EXPECT_EQ(monitors.toRoot(Rect{80, 100, 10, 20}), (Rect{2000, 300, 10, 20}));
  EXPECT_EQ(monitors.toQuartz(Point{0, 0}), (Point{-1920, -200}));
  EXPECT_EQ(monitors.toRoot(Point{-1920, -200}), (Point{0, 0}));
  ASSERT_NE(monitors.find(1), nullptr);
  EXPECT_EQ(monitors.find(1)->frame, (Rect{-1920, -200, 1920, 1080}));
  EXPECT_EQ(monitors.find(3), nullptr);
}

TEST(Monitors, RefuseAnEmptyList) { EXPECT_THROW(Monitors(std::vector<Monitor>{}), std::invalid_argument); }

}  // namespace
}  // namespace muvra::platform::x11
