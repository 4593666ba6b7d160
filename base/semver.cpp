/*
 * Parses SemVer text into a Version, formats it back, and orders two versions. parse_version peels
 * off build metadata, then the pre-release, splits the core on dots, reads each number through
 * parse_number and checks each identifier list through check_identifiers; every failure comes back
 * as an Error quoting the whole input. Both orderings reduce to cmp on the three numbers and
 * compare_identifier_lists on the dot-separated tails.
 */
#include "base/semver.hpp"

#include <vector>

namespace tw {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Always yields at least one piece: "" gives {""} and "a..b" gives {"a", "", "b"}, which is how
// empty identifiers and a missing core part become visible to the checks.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Empty, non-digit and zero-led parts are refused before converting, so "00" fails but "0" passes.
// The overflow test runs before each multiply: "18446744073709551616" fails on its last digit,
// where n is 1844674407370955161 and (UINT64_MAX - 6) / 10 is one less.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view what, std::string_view text) {
  auto bad = [&](std::string_view why) {
    return err("invalid version `" + std::string(text) + "`: " + std::string(why) + " in " +
               std::string(what) + " version number");
  };
  if (part.empty()) return bad("empty string");
  if (!all_digits(part)) return bad("unexpected character");
  if (part.size() > 1 && part[0] == '0') return bad("invalid leading zero");
  std::uint64_t n = 0;
  for (char c : part) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return bad("value out of range");
    n = n * 10 + d;
  }
  return n;
}

// numeric_leading_zero_allowed is false for pre-release, where "rc.01" is refused, and true for
// build metadata, where "001" passes; "0a" is never refused for its zero, since only all-digit
// identifiers count as numeric.
Status check_identifiers(std::string_view list, bool numeric_leading_zero_allowed, std::string_view what,
                         std::string_view text) {
  for (auto id : split_dots(list)) {
    if (id.empty())
      return err("invalid version `" + std::string(text) + "`: empty identifier segment in " + std::string(what));
    for (char c : id)
      if (!is_ident_char(c))
        return err("invalid version `" + std::string(text) + "`: unexpected character in " + std::string(what));
    if (!numeric_leading_zero_allowed && id.size() > 1 && id[0] == '0' && all_digits(id))
      return err("invalid version `" + std::string(text) + "`: invalid leading zero in " + std::string(what));
  }
  return {};
}

// Numeric identifiers carry no bound, so compare them by length first.
int compare_numeric(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // Once zeros are stripped, a longer digit string is the larger value and equal lengths compare
  // as text: "007" against "10" becomes "7" against "10", one digit against two, so -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifier_lists(std::string_view a, std::string_view b) {
  auto xs = split_dots(a);
  auto ys = split_dots(b);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    int c = 0;
    if (xn && yn) {
      c = compare_numeric(xs[i], ys[i]);
      // Build metadata may carry leading zeros: "01" and "1" are the same
      // value but not the same text.
      if (c == 0) c = xs[i].compare(ys[i]) < 0 ? -1 : (xs[i] == ys[i] ? 0 : 1);
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one, so "1" sorts before "alpha".
      c = xn ? -1 : 1;
    } else {
      int r = xs[i].compare(ys[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // When every shared position ties, the list with more identifiers ranks higher, so "alpha" sorts
  // before "alpha.1".
  if (xs.size() == ys.size()) return 0;
  return xs.size() < ys.size() ? -1 : 1;
}

int cmp(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return err("invalid version ``: empty string, expected a semver version");
  std::string_view rest = text;
  std::string_view build, pre;
  // '+' is looked for before '-' because build metadata may itself contain '-': "1.0.0+b-1" has
  // build "b-1" and no pre-release, while "1.0.0-rc+1" has pre-release "rc" and build "1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return err("invalid version `" + std::string(text) + "`: empty build metadata");
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return err("invalid version `" + std::string(text) + "`: empty pre-release");
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3)
    return err("invalid version `" + std::string(text) + "`: expected major.minor.patch");
  Version v;
  auto ma = parse_number(parts[0], "major", text);
  if (!ma) return std::move(ma).take_error();
  auto mi = parse_number(parts[1], "minor", text);
  if (!mi) return std::move(mi).take_error();
  auto pa = parse_number(parts[2], "patch", text);
  if (!pa) return std::move(pa).take_error();
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (!pre.empty()) {
    if (auto s = check_identifiers(pre, false, "pre-release identifier", text); !s) return std::move(s).take_error();
    v.pre = std::string(pre);
  }
  if (!build.empty()) {
    if (auto s = check_identifiers(build, true, "build metadata", text); !s) return std::move(s).take_error();
    v.build = std::string(build);
  }
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release sorts below its release.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  return compare_identifier_lists(a.pre, b.pre);
}

int compare_with_build(const Version& a, const Version& b) {
  if (int c = compare_precedence(a, b)) return c;
  // Reached only when precedence ties; a version without build metadata sorts before the same
  // version with it, the reverse of the pre-release rule.
  if (a.build.empty() || b.build.empty()) {
    if (a.build.empty() && b.build.empty()) return 0;
    return a.build.empty() ? -1 : 1;
  }
  return compare_identifier_lists(a.build, b.build);
}

}  // namespace tw
