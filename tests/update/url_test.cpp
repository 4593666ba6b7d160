/*
 * Checks endpoint URL building. The {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}
 * placeholders, written plainly or percent-encoded as %7B%7B…%7D%7D, are replaced with a
 * Substitution's fields, and the version is percent-encoded on the way. The tests also cover which
 * version bytes encode_version escapes, and the refusal of results that are not absolute URLs.
 */
#include "update/url.hpp"

#include <gtest/gtest.h>

namespace tw::update {
namespace {

TEST(EndpointUrl, SubstitutesPlainAndPercentEncodedPlaceholders) {
  // Field order, as the expected URLs show: version, target, arch, bundle type. The '+' in the
  // version becomes %2B at every occurrence.
  Substitution v{"1.0.3+build.5", "darwin", "aarch64", "app"};
  struct Case {
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"https://u.test/tarnwick/latest.json", "https://u.test/tarnwick/latest.json"},
      {"https://u.test/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}",
       "https://u.test/darwin/aarch64/1.0.3%2Bbuild.5?b=app"},
      {"https://u.test/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://u.test/darwin-aarch64/1.0.3%2Bbuild.5/app"},
      {"https://u.test/{{current_version}}/{{current_version}}", "https://u.test/1.0.3%2Bbuild.5/1.0.3%2Bbuild.5"},
  };
  for (const auto& c : cases) {
    auto u = substitute_endpoint(c.endpoint, v);
    ASSERT_TRUE(u) << c.endpoint << ": " << u.error();
    EXPECT_EQ(*u, c.url);
  }
}

TEST(EndpointUrl, EncodesControlPlusAndNonAsciiBytesOfTheVersion) {
  EXPECT_EQ(encode_version("1.0.0-a.b"), "1.0.0-a.b");
  EXPECT_EQ(encode_version("1+2"), "1%2B2");
  EXPECT_EQ(encode_version(std::string("a\x01\x1f\x7f", 4)), "a%01%1F%7F");
  EXPECT_EQ(encode_version("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encode_version("a b/c"), "a b/c");  // only the listed characters
}

TEST(EndpointUrl, FailsWhenTheResultIsNotAnAbsoluteUrl) {
  EXPECT_FALSE(substitute_endpoint("{{target}}/latest.json", {"1.0.0", "darwin", "aarch64", "app"}));
  // A target containing a space makes the substituted URL invalid. url_scheme returns the scheme
  // in lower case.
  EXPECT_FALSE(substitute_endpoint("https://u.test/{{target}}", {"1.0.0", "a b", "aarch64", "app"}));
  auto s = url_scheme("HTTPS://u.test/x");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "https");
}

}  // namespace
}  // namespace tw::update
