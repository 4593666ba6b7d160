// The check against real loopback HTTP servers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/update/support.hpp"
#include "update/updater.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// Every check uses this platform; its lookups in the manifest use the keys "darwin-aarch64-app"
// and then "darwin-aarch64".
const Platform kMac{"darwin", "aarch64", "app"};

// One manifest with a single platform entry under `platform_key`; the version goes in exactly as
// given, prefix included.
std::string manifest(const std::string& version, const std::string& platform_key = "darwin-aarch64") {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2024-05-01T10:00:00+02:00","platforms":{")" +
         platform_key + R"(":{"signature":"c2ln","url":"https://e.test/a.tar.gz"}}})";
}

class Check : public ::testing::Test {
 protected:
  // Handlers run on the server's threads, so recording routes keep their hits and last headers
  // under mu_. /redirect and /slow record nothing, so a redirected check logs only "/newer".
  void SetUp() override {
    auto route = [this](const std::string& path, int status, std::string body) {
      // status, body and path are captured by value because the handler outlives each call of
      // `route`.
      server_.http().Get(path, [this, status, body, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        hits_.push_back(path);
        last_headers_ = req.headers;
        res.status = status;
        // With an empty body no content is set, so /204 answers with no body at all.
        if (!body.empty()) res.set_content(body, "application/json");
      });
    };
    route("/204", 204, "");
    route("/404", 404, "nope");
    route("/500", 500, R"({"version":"9.9.9"})");
    route("/text", 200, "<html>not json</html>");
    // A valid manifest wrapped one level deeper than the reader admits.
    route("/deep", 200, R"({"version":"9.0.0","url":"https://x/a.tgz","signature":"s","notes":)" +
                            std::string(16384, '[') + std::string(16384, ']') + "}");
    route("/invalid", 200, R"({"notes":"no version"})");
    route("/newer", 200, manifest("v1.0.4"));
    route("/equal", 200, manifest("1.0.3"));
    route("/lower", 200, manifest("1.0.2"));
    route("/build2", 200, manifest("1.0.0+2"));
    route("/other-arch", 200, manifest("0.0.1", "darwin-x86_64"));
    server_.http().Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/newer");
    });
    // This route records req.target, the raw target with its percent encoding, so the placeholder
    // test can see exactly what was sent.
    server_.http().Get(R"(/v/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      hits_.push_back(req.target);
      last_headers_ = req.headers;
      res.set_content(manifest("2.0.0"), "application/json");
    });
    server_.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // The 1500 ms delay lies between the 200 ms and 10000 ms timeouts of
      // AppliesTheTimeoutToEachRequest.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content(manifest("2.0.0"), "application/json");
    });
    server_.start();
  }

  Settings settings(std::initializer_list<std::string> paths) {
    Settings s;
    s.insecure_transport = true;
    // Relative paths become URLs on the local server and absolute ones are kept;
    // insecure_transport is set because the server speaks plain HTTP.
    for (const auto& p : paths) s.endpoints.push_back(p.starts_with("http") ? p : server_.url(p));
    return s;
  }

  Result<std::optional<Update>> check(std::initializer_list<std::string> paths, const std::string& current = "1.0.3",
                                      CheckOptions o = {}) {
    return check_for_update(settings(paths), kMac, current, o);
  }

  std::string header(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_headers_.find(name);
    // "<absent>" tells a missing header apart from an empty one.
    return it == last_headers_.end() ? "<absent>" : it->second;
  }

  std::vector<std::string> hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  LocalServer server_;
  std::mutex mu_;
  std::vector<std::string> hits_;
  httplib::Headers last_headers_;
};

// The cases trace the order: 404 and 500 move on to the next endpoint, 204 stops with no update,
// and JSON that cannot be read or is nested too deep stops with its error. An invalid manifest and
// a failed connection move on, but their error is the one reported if the remaining endpoints give
// no update, rather than the generic 404 text. Port 1 is expected to refuse the connection.
TEST_F(Check, EndsAtTheFirstEndpointThatAnswersWithAValidManifestOr204) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string outcome;  // "update", "none" or the error
    std::vector<std::string> hits;
  } cases[] = {
      {{"/204", "/newer"}, "none", {"/204"}},
      {{"/404", "/newer"}, "update", {"/404", "/newer"}},
      {{"/500", "/newer"}, "update", {"/500", "/newer"}},
      {{"/404"}, "Could not fetch a valid release JSON from the remote", {"/404"}},
      {{"/invalid", "/newer"}, "update", {"/invalid", "/newer"}},
      {{"/invalid", "/404"}, "missing field `version`", {"/invalid", "/404"}},
      {{"/invalid", "/204"}, "none", {"/invalid", "/204"}},
      {{"/text", "/newer"}, "*not valid JSON", {"/text"}},
      {{"/deep", "/newer"}, "*is nested deeper than 16384 levels", {"/deep"}},
      {{"http://127.0.0.1:1/refused", "/newer"}, "update", {"/newer"}},
      {{"http://127.0.0.1:1/refused", "/404"}, "*error sending request", {"/404"}},
      {{"/redirect"}, "update", {"/newer"}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      hits_.clear();
    }
    Settings s;
    s.insecure_transport = true;
    for (const auto& p : c.endpoints) s.endpoints.push_back(p.starts_with("http") ? p : server_.url(p));
    auto r = check_for_update(s, kMac, "1.0.3", {});
    // An error becomes its text; otherwise the result is "update" or "none".
    std::string got = !r ? r.error() : (*r ? "update" : "none");
    // A leading "*" asks for a substring match, for errors whose full text includes details.
    if (c.outcome.starts_with("*"))
      EXPECT_NE(got.find(c.outcome.substr(1)), std::string::npos) << c.endpoints[0] << ": " << got;
    else
      EXPECT_EQ(got, c.outcome) << c.endpoints[0];
    EXPECT_EQ(hits(), c.hits) << c.endpoints[0];
  }
}

TEST_F(Check, GivesTheRecordOfANewerReleaseWithoutTheVPrefix) {
  auto r = check({"/newer"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const Update& u = **r;
  EXPECT_EQ(u.current_version, "1.0.3");
  EXPECT_EQ(u.version, "1.0.4");
  EXPECT_EQ(u.date, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(u.body, "n");
  // The parsed record drops the "v" from the version, while raw_json keeps the manifest exactly as
  // served.
  EXPECT_EQ(u.raw_json.dump(), Json::parse(manifest("v1.0.4")).dump());
  EXPECT_EQ(u.download_url, "https://e.test/a.tar.gz");
  EXPECT_EQ(u.signature, "c2ln");
}

// Build metadata counts as order here: "1.0.0+2" is newer than "+1" but not newer than "+2". With
// downgrades allowed, a lower version or build is offered, while an equal one never is.
TEST_F(Check, DecidesNewerByPrecedenceBuildMetadataAndAllowDowngrades) {
  struct Case {
    std::string path, current;
    bool downgrades, update;
  } cases[] = {
      {"/equal", "1.0.3", false, false}, {"/equal", "1.0.3", true, false},  {"/lower", "1.0.3", false, false},
      {"/lower", "1.0.3", true, true},   {"/newer", "1.0.3", true, true},   {"/build2", "1.0.0+1", false, true},
      {"/build2", "1.0.0+2", false, false}, {"/build2", "1.0.0+3", true, true},
  };
  for (const auto& c : cases) {
    CheckOptions o;
    o.allow_downgrades = c.downgrades;
    auto r = check({c.path}, c.current, o);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.update) << c.path << " over " << c.current << " downgrades " << c.downgrades;
  }
}

// The manifest's only entry is for another architecture, so the check fails even though 0.0.1 is
// older. Once the target names that entry and downgrades are allowed, the same manifest gives an
// update.
TEST_F(Check, FailsWithTheFallbackMessageEvenWhenNotNewer) {
  auto r = check({"/other-arch"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the "
            "response `platforms` object");
  CheckOptions o;
  o.target = "darwin-x86_64";
  o.allow_downgrades = true;
  r = check({"/other-arch"}, "1.0.3", o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->has_value());
}

TEST_F(Check, SendsHeadersAcceptAndUserAgentAndSubstitutesPlaceholders) {
  CheckOptions o;
  o.headers = {{"X-Token", "abc"}};
  ASSERT_TRUE(check({"/v/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"}, "1.0.3+b", o));
  // Each placeholder is filled in, and the "+" of the version is percent-encoded as %2B.
  EXPECT_EQ(hits().back(), "/v/darwin/aarch64/1.0.3%2Bb/app");
  EXPECT_EQ(header("X-Token"), "abc");
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("User-Agent"), user_agent());
  EXPECT_NE(user_agent().find("tarnwick-update/"), std::string::npos);

  o.headers = {{"accept", "text/plain"}};
  o.target = "linux";
  // A placeholder written in percent-encoded form is substituted as well, giving "/v/linux".
  auto r = check({"/v/%7B%7Btarget%7D%7D"}, "1.0.3", o);
  ASSERT_FALSE(r);  // the manifest has no "linux" entry
  EXPECT_EQ(r.error(), "the platform `linux` was not found in the response `platforms` object");
  EXPECT_EQ(hits().back(), "/v/linux");
  {
    std::lock_guard lock(mu_);
    // The caller's lowercase "accept" replaces the default Accept rather than being sent beside
    // it.
    EXPECT_EQ(last_headers_.count("Accept"), 1u);
  }
  EXPECT_EQ(header("Accept"), "text/plain");
}

TEST_F(Check, RefusesHeaderInjectionBadProxiesAndMissingEndpoints) {
  CheckOptions o;
  o.headers = {{"X-A", "1\r\nX-Injected: 1"}};
  EXPECT_FALSE(check({"/newer"}, "1.0.3", o));
  o.headers = {{"Bad Name", "1"}};
  EXPECT_FALSE(check({"/newer"}, "1.0.3", o));
  o = {};
  o.proxy = "not a url";
  EXPECT_FALSE(check({"/newer"}, "1.0.3", o));
  // Bad header values, bad header names and a bad proxy are all refused before any request reaches
  // the server.
  EXPECT_TRUE(hits().empty());
  auto r = check_for_update(Settings{}, kMac, "1.0.3", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Updater does not have any endpoints set.");
}

TEST_F(Check, AppliesTheTimeoutToEachRequest) {
  CheckOptions o;
  o.timeout = std::chrono::milliseconds(200);
  auto r = check({"/slow"}, "1.0.3", o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("error sending request"), std::string::npos) << r.error();
  o.timeout = std::chrono::milliseconds(10000);
  // The same endpoint succeeds once the timeout exceeds its delay, so the earlier failure came
  // from the timeout.
  EXPECT_TRUE(check({"/slow"}, "1.0.3", o));
}

TEST_F(Check, GoesThroughTheGivenProxy) {
  // A proxy receives the absolute URL; this one answers for any host.
  LocalServer proxy;
  std::atomic<int> proxied{0};
  proxy.http().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content(manifest("3.0.0"), "application/json");
  });
  proxy.start();
  CheckOptions o;
  o.proxy = proxy.url("");
  // The .invalid host cannot resolve, so success shows the request went through the proxy; the
  // proxy is also recorded in the result.
  auto r = check({"http://updates.invalid/tarnwick/latest.json"}, "1.0.3", o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "3.0.0");
  EXPECT_EQ((*r)->proxy, o.proxy);
  EXPECT_EQ(proxied.load(), 1);
}

TEST(UpdaterSettings, RequireHttpsUnlessInsecureTransportIsAllowed) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"endpoints":["https://u.test/tarnwick/latest.json"],"pubkey":"K"})", true},
      {R"({"endpoints":["http://u.test/tarnwick/latest.json"],"pubkey":"K"})", false},
      {R"({"endpoints":["http://u.test/x"],"dangerousInsecureTransportProtocol":true})", true},
      {R"({"endpoints":["not a url"],"dangerousInsecureTransportProtocol":true})", false},
      {R"({"endpoints":"https://u.test/x"})", false},
      {R"({"endpoints":[],"dangerousAcceptInvalidCerts":"yes"})", false},
      {R"({"endpoints":[]})", true},
      {"null", true},
  };
  // Plain http needs dangerousInsecureTransportProtocol; endpoints must be an array of URLs, the
  // flags must be booleans, and null counts as empty settings.
  for (const auto& c : cases) EXPECT_EQ(parse_settings(Json::parse(c.json)).ok(), c.ok) << c.json;
  auto s = parse_settings(Json::parse(R"({"endpoints":["https://a.test/1","https://b.test/2"],"pubkey":"K",)"
                                      R"("dangerousAcceptInvalidCerts":true,"dangerousAcceptInvalidHostnames":true})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoints, (std::vector<std::string>{"https://a.test/1", "https://b.test/2"}));
  EXPECT_EQ(s->pubkey, "K");
  // The two certificate flags do not turn on insecure transport.
  EXPECT_TRUE(s->accept_invalid_certs && s->accept_invalid_hostnames && !s->insecure_transport);
}

}  // namespace
}  // namespace tw::update
