/*
 * Checks the size of the main window that tw::window_size picks for a monitor, against a table of
 * worked values. Each table row is one named case, run as its own parameterized test and compared
 * field by field. In the table, a valid monitor gives 92 percent of its logical area (physical
 * size divided by scale), capped at 1400 × 900 and raised to at least 900 × 560. For example, 1512
 * × 944 gives 1391.04 × 868.48, and 1920 × 1055 gives 1766.4 × 970.6, which is capped to 1400 ×
 * 900. When the monitor is narrower than the floor, the floor and the width become the monitor
 * width: 800 gives 800. No monitor, and zero, negative or NaN sizes, keep the 1400 × 900 default.
 */
#include "app/window_size.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

namespace {

using tw::shell::Monitor;

struct Case {
  const char* name;
  std::optional<Monitor> monitor;
  double width, height, min_width, min_height;
};

// gtest prints a parameter this way in failure messages, so a failing case shows its name and not
// its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked values, first at scale 1, then the same logical areas reported
// in physical pixels at other scale factors, then areas that must keep the
// default.
const Case kCases[] = {
    {"large screen capped", Monitor{1920, 1055, 1}, 1400, 900, 900, 560},
    {"laptop 92 percent", Monitor{1512, 944, 1}, 1391.04, 868.48, 900, 560},
    {"mid 92 percent", Monitor{1440, 875, 1}, 1324.8, 805, 900, 560},
    {"small raised to floor", Monitor{1000, 700, 1}, 920, 644, 900, 560},
    {"floor exactly", Monitor{950, 600, 1}, 900, 560, 900, 560},
    {"narrower than floor", Monitor{800, 600, 1}, 800, 560, 800, 560},
    {"retina physical pixels", Monitor{3024, 1888, 2}, 1391.04, 868.48, 900, 560},
    {"fractional scale", Monitor{1500, 1050, 1.5}, 920, 644, 900, 560},
    {"no monitor", std::nullopt, 1400, 900, 900, 560},
    {"zero width", Monitor{0, 900, 1}, 1400, 900, 900, 560},
    {"zero height", Monitor{1200, 0, 1}, 1400, 900, 900, 560},
    {"negative area", Monitor{-100, -100, 1}, 1400, 900, 900, 560},
    {"zero scale over zero area", Monitor{0, 0, 0}, 1400, 900, 900, 560},
    {"not a number", Monitor{kNaN, 900, 1}, 1400, 900, 900, 560},
};

class WindowSizeTable : public testing::TestWithParam<Case> {};

TEST_P(WindowSizeTable, GivesTheWorkedSize) {
  const Case& c = GetParam();
  const tw::WindowSize s = tw::window_size(c.monitor);
  EXPECT_DOUBLE_EQ(s.width, c.width);
  EXPECT_DOUBLE_EQ(s.height, c.height);
  EXPECT_DOUBLE_EQ(s.min_width, c.min_width);
  EXPECT_DOUBLE_EQ(s.min_height, c.min_height);
}

// gtest test names may hold only letters, digits and underscores, so every other character becomes
// '_' (for example "zero width" becomes zero_width).
INSTANTIATE_TEST_SUITE_P(Monitors, WindowSizeTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string n = param.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
