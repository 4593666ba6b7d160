// HTTPS with a self-signed certificate made by `openssl req`: refused through
// the system's trust unless the dangerous flags say otherwise.
#include <gtest/gtest.h>

#include "tests/update/support.hpp"
#include "update/updater.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// The manifest's "darwin-aarch64" entry matches kMac, and its 2.0.0 is above the 1.0.3 passed to
// check_for_update. So every accepted connection should report an update.
const Platform kMac{"darwin", "aarch64", "app"};
const char* kManifest =
    R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://e.test/a","signature":"s"}}})";

// A server certificate for `san` ("IP:127.0.0.1" or "DNS:other.test").
std::pair<std::string, std::string> self_signed(const Scratch& dir, const std::string& name, const std::string& san) {
  // Each case gets its own file name so certificates never overwrite one another. The key is an
  // unencrypted P-256 key (-nodes) valid for two days.
  std::string cert = dir / (name + ".crt"), key = dir / (name + ".key");
  auto rc = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                      "2", "-subj", "/CN=tarnwick-test", "-addext", "subjectAltName=" + san});
  EXPECT_TRUE(rc && *rc == 0) << "openssl req failed";
  return {cert, key};
}

TEST(Tls, RefusesASelfSignedCertificateUnlessInvalidCertificatesAreAccepted) {
  Scratch dir;
  struct Case {
    const char* san;
    bool certs, hostnames, ok;
  } cases[] = {
      {"IP:127.0.0.1", false, false, false},
      {"IP:127.0.0.1", true, false, true},
      {"DNS:other.test", true, false, false},  // the name still counts
      {"DNS:other.test", true, true, true},
      {"DNS:other.test", false, true, false},  // the trust still counts
  };
  int n = 0;
  for (const auto& c : cases) {
    auto [cert, key] = self_signed(dir, "s" + std::to_string(n++), c.san);
    // A new HTTPS server with this case's certificate. LocalServer takes ownership and stops it
    // when the loop iteration ends.
    LocalServer server(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    server.http().Get("/tarnwick/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kManifest, "application/json");
    });
    server.start();
    Settings s;
    s.endpoints = {server.url("/tarnwick/latest.json", "https")};
    s.accept_invalid_certs = c.certs;
    s.accept_invalid_hostnames = c.hostnames;
    auto r = check_for_update(s, kMac, "1.0.3", {});
    EXPECT_EQ(r.ok(), c.ok) << c.san << " certs " << c.certs << " hostnames " << c.hostnames << ": "
                            << (r ? "ok" : r.error());
    // Succeeding with no update would still pass r.ok(), so this also checks that the manifest was
    // read.
    if (c.ok && r) {
      EXPECT_TRUE(r->has_value());
    }
  }
}

}  // namespace
}  // namespace tw::update
