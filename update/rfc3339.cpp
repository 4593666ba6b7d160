/*
 * Parses and formats RFC 3339 date-times by reading fields at fixed character offsets: the date
 * and time occupy the first nineteen characters, and an optional fraction and then 'Z' or a
 * numeric offset follow at a moving position. Small helpers read fixed-width digit runs, check
 * leap years for the day range and write zero-padded two-digit fields. Parsing and formatting
 * share only the DateTime struct.
 */
#include "update/rfc3339.hpp"

namespace tw::update {
namespace {

// Reads exactly n decimal digits starting at pos, e.g. "2024-" at 0 with n 4 gives 2024; out is
// untouched on any failure, including a run that would pass the end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be in 1..12, because it indexes the table; the parser checks the month
// before the day for that reason.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Expects v in 0..99: 7 is written as "07".
void put2(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10);
  s += static_cast<char>('0' + v % 10);
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view s) {
  auto fail = [](std::string_view why) { return err(std::string(why)); };
  DateTime dt;
  // The digits are read before the separator is tested, so the size check is what keeps s[4] in
  // range.
  if (!digits(s, 0, 4, dt.year) || s.size() < 5 || s[4] != '-') return fail("expected a four-digit year followed by '-'");
  if (!digits(s, 5, 2, dt.month) || s.size() < 8 || s[7] != '-') return fail("expected a two-digit month followed by '-'");
  if (!digits(s, 8, 2, dt.day)) return fail("expected a two-digit day");
  // Ranges are checked only once all three date fields are read, and the month before the day.
  if (dt.month < 1 || dt.month > 12) return fail("the month is out of range");
  if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return fail("the day is out of range");
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return fail("expected 'T' between date and time");
  if (!digits(s, 11, 2, dt.hour) || s.size() < 14 || s[13] != ':') return fail("expected a two-digit hour followed by ':'");
  if (!digits(s, 14, 2, dt.minute) || s.size() < 17 || s[16] != ':') return fail("expected a two-digit minute followed by ':'");
  if (!digits(s, 17, 2, dt.second)) return fail("expected two-digit seconds");
  if (dt.hour > 23) return fail("the hour is out of range");
  if (dt.minute > 59) return fail("the minute is out of range");
  if (dt.second > 60) return fail("the second is out of range");
  // The seconds end at index 18, so anything optional starts here.
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::uint32_t ns = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine digits count; later ones are stepped over but dropped, so
      // ".1234567891" gives 123456789.
      if (pos - start < 9) ns = ns * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (pos == start) return fail("expected digits after '.'");
    // A short fraction is scaled up to nanoseconds: ".5" reads 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (size_t n = pos - start; n < 9; ++n) ns *= 10;
    dt.nanosecond = ns;
  }
  if (pos >= s.size()) return fail("missing the UTC offset");
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return fail("expected the UTC offset as +HH:MM or -HH:MM");
    if (oh > 23 || om > 59) return fail("the UTC offset is out of range");
    // Positive means east of UTC: "-05:30" gives -330.
    dt.offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("expected 'Z' or a UTC offset");
  }
  if (pos != s.size()) return fail("unexpected trailing characters");
  // The leap second is folded only after every other check, so "23:59:60Z" becomes
  // 23:59:59.999999999 at the same offset.
  if (dt.second == 60) {
    dt.second = 59;
    dt.nanosecond = 999'999'999;
  }
  return dt;
}

std::string format_rfc3339(const DateTime& dt) {
  std::string s;
  // The longest form is 19 characters, '.', nine digits and "+HH:MM": 35.
  s.reserve(35);
  int y = dt.year;
  s += static_cast<char>('0' + y / 1000 % 10);
  s += static_cast<char>('0' + y / 100 % 10);
  put2(s, y % 100);
  s += '-';
  put2(s, dt.month);
  s += '-';
  put2(s, dt.day);
  s += 'T';
  put2(s, dt.hour);
  s += ':';
  put2(s, dt.minute);
  s += ':';
  put2(s, dt.second);
  if (dt.nanosecond != 0) {
    // The fraction is written as nine zero-padded digits and then trimmed: 500000000 becomes ".5",
    // 1000 becomes ".000001".
    std::string frac(9, '0');
    std::uint32_t ns = dt.nanosecond;
    for (int i = 8; i >= 0; --i) {
      frac[static_cast<size_t>(i)] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.' + frac;
  }
  // A zero offset is always written as 'Z', so "+00:00" read in comes back as "Z".
  if (dt.offset_minutes == 0) {
    s += 'Z';
  } else {
    // The sign is written on its own and the magnitude split: -330 becomes "-05:30".
    int off = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
    s += dt.offset_minutes < 0 ? '-' : '+';
    put2(s, off / 60);
    s += ':';
    put2(s, off % 60);
  }
  return s;
}

}  // namespace tw::update
