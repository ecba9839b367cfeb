/*
 * Checks how a window frame is fitted into the visible area of a screen. The design size of 980 by
 * 701 is scaled down by one factor until both sides fit, and is not scaled up. The frame is then
 * centred, or keeps its left and top edges and is moved inside the area. The result is empty when
 * there is nothing to set: no usable area, or a frame that already matches.
 */
#include <gtest/gtest.h>

#include "window_layout/frame_fit.hpp"

namespace {

using window_layout::Rect;

struct Case {
  const char* name;
  Rect visible;
  Rect frame;
  bool center;
  std::optional<Rect> expected;  // nothing: the frame is left as it is
};

TEST(FrameFit, FollowsTheLayoutTable) {
  const Rect design{0, 0, 980, 701};
  // At 1280 by 695 the factor is 695/701, so 980 becomes 971.6, cut to 971, and centring gives
  // (1280 - 971) / 2 = 154.5, cut to 154. On the refit from y 300 the top is 300 + 701 = 1001, so
  // y becomes 1001 - 695 = 306 and is then clamped to 0.
  const Case cases[] = {
      {"large screen, install", {0, 0, 1440, 875}, design, true, Rect{230, 87, 980, 701}},
      {"short screen, install", {0, 0, 1280, 695}, design, true, Rect{154, 0, 971, 695}},
      {"800x600, install", {0, 0, 800, 600}, design, true, Rect{0, 14, 800, 572}},
      {"short screen, refit keeps top then clamps", {0, 0, 1280, 695}, {600, 300, 980, 701}, false,
       Rect{309, 0, 971, 695}},
      {"1024x668, refit", {0, 0, 1024, 668}, {100, 0, 980, 701}, false, Rect{91, 0, 933, 668}},
      {"never larger than the design size", {0, 0, 3000, 2000}, {10, 10, 500, 400}, false,
       Rect{10, 0, 980, 701}},
      {"offset visible frame, install", {100, 50, 1440, 875}, design, true, Rect{330, 137, 980, 701}},
      {"off-screen window is moved into the visible frame", {0, 0, 1440, 875}, {5000, -3000, 980, 701}, false,
       Rect{460, 0, 980, 701}},
      {"unchanged frame is not set", {0, 0, 1440, 875}, {230, 87, 980, 701}, false, std::nullopt},
      {"unchanged centred frame is not set", {0, 0, 1440, 875}, {230, 87, 980, 701}, true, std::nullopt},
      {"empty visible frame", {0, 0, 0, 875}, design, true, std::nullopt},
      {"negative visible frame", {0, 0, 1440, -1}, design, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_layout::fit_frame(c.frame, c.visible, c.center), c.expected) << c.name;
  }
  // No screen at all.
  EXPECT_EQ(window_layout::fit_frame(design, std::nullopt, true), std::nullopt);
}

TEST(FrameFit, LargeScreenKeepsTheDesignSizeWhereverTheWindowIs) {
  const auto next = window_layout::fit_frame({10, 20, 600, 400}, Rect{0, 0, 1920, 1080}, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->width, 980);
  EXPECT_EQ(next->height, 701);
}

TEST(FrameFit, TopLeftFormMirrorsTheRule) {
  struct TopLeftCase {
    const char* name;
    Rect visible;
    Rect frame;
    bool center;
    std::optional<Rect> expected;
  };
  // In the shortened area y 0 is raised to 32, where the area starts, and x 600 is pulled back to
  // 1280 - 971 = 309.
  const TopLeftCase cases[] = {
      {"800x600, install", {0, 0, 800, 600}, {0, 0, 980, 701}, true, Rect{0, 14, 800, 572}},
      {"large screen, install", {0, 0, 1440, 875}, {0, 0, 980, 701}, true, Rect{230, 87, 980, 701}},
      // With y growing downwards the top edge is the frame's own y.
      {"refit keeps the top edge", {0, 0, 1280, 695}, {100, 0, 980, 701}, false, Rect{100, 0, 971, 695}},
      {"refit clamps into a panel-shortened area", {0, 32, 1280, 695}, {600, 0, 980, 701}, false,
       Rect{309, 32, 971, 695}},
      {"unchanged", {0, 0, 800, 600}, {0, 14, 800, 572}, false, std::nullopt},
  };
  for (const TopLeftCase& c : cases) {
    EXPECT_EQ(window_layout::fit_frame_top_left(c.frame, c.visible, c.center), c.expected) << c.name;
  }
}

}  // namespace
