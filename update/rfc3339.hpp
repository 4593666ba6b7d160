// RFC 3339 date-times, as the manifest's `pub_date` carries them.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tw::update {

struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", "T" and "Z" in either
// case. Fractions longer than nanoseconds are truncated. A leap second (60)
// is read as 59.999999999. Error: what is wrong, for the user.
Result<DateTime> parse_rfc3339(std::string_view text);

// Canonical form: upper-case "T", "Z" for a zero offset, the fraction
// without trailing zeros (none when zero).
std::string format_rfc3339(const DateTime& dt);

}  // namespace tw::update
