#include "app/window_size.hpp"

#include <algorithm>

namespace tw {

namespace {

constexpr double kDefaultWidth = 1400;
constexpr double kDefaultHeight = 900;
constexpr double kFloorWidth = 900;
constexpr double kFloorHeight = 560;
constexpr double kShare = 0.92;

// 92 % of the side, at most `cap`, but never below min(side, floor), so small
// screens get a window that still fits and large ones do not get a huge one.
double side(double logical, double cap, double floor) {
  return std::max(std::min(logical * kShare, cap), std::min(logical, floor));
}

}  // namespace

WindowSize window_size(const std::optional<shell::Monitor>& monitor) {
  WindowSize size;
  if (!monitor) return size;
  const double w = monitor->work_width / monitor->scale;
  const double h = monitor->work_height / monitor->scale;
  // Written as negations so that NaN (a zero scale over a zero area) keeps
  // the default as well.
  if (!(w > 0) || !(h > 0)) return size;
  size.width = side(w, kDefaultWidth, kFloorWidth);
  size.height = side(h, kDefaultHeight, kFloorHeight);
  size.min_width = std::min(size.width, kFloorWidth);
  size.min_height = std::min(size.height, kFloorHeight);
  return size;
}

}  // namespace tw
