/*
 * Runs a table of byte strings through is_valid_utf8 and utf8_lossy. Each case names whether its
 * bytes are valid and what the lossy conversion must yield, with each invalid part replaced by the
 * kFffd sequence.
 */
#include "base/utf8_text.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

const std::string kFffd = "\xEF\xBF\xBD";

class Utf8Text : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, ValidityAndReplacementFollowTheUnicodeRules) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

// Each byte of an overlong, surrogate or out-of-range sequence gets its own replacement, while a
// truncated sequence gets just one. An embedded NUL counts as valid. The lambda names each
// instance after its case, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    ::testing::Values(
        Utf8Case{"ascii", "en_GB.UTF-8", true, "en_GB.UTF-8"},
        Utf8Case{"multibyte", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        Utf8Case{"lone_continuation", "a\x80z", false, "a" + kFffd + "z"},
        Utf8Case{"latin1_byte", "caf\xE9", false, "caf" + kFffd},
        Utf8Case{"overlong_slash", "\xC0\xAF", false, kFffd + kFffd},
        Utf8Case{"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
        // A truncated sequence is one maximal subpart: one replacement.
        Utf8Case{"truncated_then_ascii", "\xE2\x80z", false, kFffd + "z"},
        Utf8Case{"truncated_at_end", "x\xF0\x9F\x98", false, "x" + kFffd},
        Utf8Case{"embedded_nul_is_valid", std::string("a\0b", 3), true, std::string("a\0b", 3)}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tw
