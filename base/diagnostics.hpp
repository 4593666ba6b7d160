// Diagnostics: single lines on standard error, with no prefix, level or
// time stamp. Each line goes out in one write and is flushed at once, so
// lines stay whole when the servers we start share our standard error and
// none is lost when the process ends right after. Any thread.
#pragma once

#include <string_view>

namespace tw {

// Writes `line` and a newline.
void stderr_line(std::string_view line);

}  // namespace tw
