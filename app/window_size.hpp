// The main window's size, worked out from the primary monitor. A pure
// function so that the rule can be checked without a display.
#pragma once

#include <optional>

#include "shell/app.hpp"

namespace tw {

// Logical units (points), never rounded: the shell takes them as they are.
struct WindowSize {
  double width = 1400;
  double height = 900;
  double min_width = 900;
  double min_height = 560;
};

// No monitor, or a work area that is empty (or not a number) once divided by
// the scale factor, gives the default 1400 x 900 with minimum 900 x 560.
WindowSize window_size(const std::optional<shell::Monitor>& monitor);

}  // namespace tw
