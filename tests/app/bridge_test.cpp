// The command bridge of the real application against hostile pages, under X
// (Xvfb), with the fixture server as its tarnwick-server: request bodies that
// once crashed the engine, floods of channel fetches, deep and huge calls,
// every kind of frame, and the ordering of progress events before a failed
// download's answer. On the real port range, like the other window tests.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/app/app_harness.hpp"
#include "tests/support/process.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
namespace at = tw::apptest;
namespace ts = tw::test_support;

namespace {

const std::string kAcl = " not allowed by ACL";
const std::string kTooDeep = "the call is nested deeper than 16384 levels";
const std::string kTooLarge = "the call is larger than 16 MiB";

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A loopback server of the test on a port of its own: pages of another
// origin, and the update feed.
class Loopback {
 public:
  explicit Loopback(int port = 0) {
    if (port == 0)
      port_ = server_.bind_to_any_port("127.0.0.1");
    else
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& http() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class BridgeApp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test.sh provides Xvfb)";
    ASSERT_EQ(at::listening_ports(), std::vector<int>{}) << "ports 8100-8199 must be free";
    ASSERT_TRUE(at::wait_until_bindable(8110, 70s)) << "ports from 8100 stay held";
  }
  static std::string page(const char* file) { return at::read_file(fs::path(TW_APP_PAGES) / file); }
};

// An answer that reached the application and came back, whichever it was.
bool answered(const json& a) {
  return a.is_object() && (a.value("ok", false) || a.value("error", "").find("could not reach") == std::string::npos);
}

// list_servers's answer while sessions may come and go: the UI server's port
// among the registered ones, in no particular order.
bool lists_ui_server(const json& a) {
  if (!a.is_object() || a.value("ok", false) != true || !a["value"].is_array()) return false;
  for (const auto& p : a["value"])
    if (p == 8100) return true;
  return false;
}

void expect_attacks_survived(const json& attacks, bool ours, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_TRUE(attacks.is_object()) << attacks;
  for (const char* kind : {"blob", "typed", "file", "form"}) {
    const std::string k = kind;
    // The old request route is gone: the engine's body path is never reached.
    EXPECT_EQ(attacks[k + "_fetch"], "failed") << k;
    for (const char* shape : {"_as_args", "_as_name", "_in_args", "_after"}) {
      const json& a = attacks[k + shape];
      EXPECT_TRUE(answered(a)) << k << shape << ": " << a;
    }
    if (ours)
      EXPECT_TRUE(lists_ui_server(attacks[k + "_after"])) << k << ": " << attacks[k + "_after"];
    else
      EXPECT_EQ(attacks[k + "_after"], json({{"ok", false}, {"error", "Command list_servers" + kAcl}})) << k;
  }
}

TEST_F(BridgeApp, HoldsAgainstHostilePagesInEveryKindOfFrame) {
  at::Install inst(TW_TARNWICK, TW_FIXTURE_SERVER);
  Loopback foreign;
  foreign.http().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><script>window.BRIDGE_ROLE='foreign'</script>"
                    "<script src='http://127.0.0.1:8100/scenario.js'></script>",
                    "text/html");
  });
  const std::string scenario = "const FRAME_URL = '" + foreign.url("/frame") + "';\n" + page("bridge.js");
  inst.write("scenario.js", scenario);
  at::AppRun run = inst.start();
  ASSERT_TRUE(run.wait_for_log("Window created for ", 60s)) << run.log();

  ASSERT_TRUE(inst.wait_result("ready", 180s)) << run.log();
  const long rss_before = rss_kib(run.pid());
  inst.write("scenario.js", scenario + "\n// go-flood\n");
  auto r = inst.wait_result("bridge", 240s);
  ASSERT_TRUE(r) << run.log();
  const long rss_after = rss_kib(run.pid());
  const json& res = *r;
  SCOPED_TRACE(res.dump(1).substr(0, 20000));

  EXPECT_EQ(res["origin"], "http://127.0.0.1:8100");
  expect_attacks_survived(res["attacks"], true, "main page");
  const json& frames = res["frames"];
  for (const char* role : {"frontend", "sandboxed", "data", "foreign", "session"})
    ASSERT_TRUE(frames.contains(role)) << role << " never reported";
  // Each frame's origin as the engine states it.
  EXPECT_EQ(frames["frontend"]["origin"], "http://localhost:8100");
  EXPECT_EQ(frames["sandboxed"]["origin"], "null");
  EXPECT_EQ(frames["data"]["origin"], "null");
  expect_attacks_survived(frames["frontend"]["attacks"], true, "frontend location");
  expect_attacks_survived(frames["sandboxed"]["attacks"], false, "sandboxed frame");
  expect_attacks_survived(frames["data"]["attacks"], false, "data: frame");
  expect_attacks_survived(frames["foreign"]["attacks"], false, "foreign frame");

  // The four commands: answered for the launcher and a session page, refused
  // for a foreign frame.
  for (const json* four : {&res["four"], &frames["session"]["four"]}) {
    EXPECT_TRUE((*four)["list"]["ok"].get<bool>()) << *four;
    EXPECT_EQ((*four)["path"], json({{"ok", true}, {"value", inst.server().string()}}));
    EXPECT_EQ((*four)["kill"], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_NE((*four)["spawn"].value("error", "").find("character"), std::string::npos) << *four;
  }
  auto session_list = frames["session"]["four"]["list"]["value"];
  std::sort(session_list.begin(), session_list.end());
  EXPECT_EQ(session_list, json({8100, 8101}));
  for (const auto& [key, cmd] : std::vector<std::pair<std::string, std::string>>{
           {"list", "list_servers"}, {"path", "get_binary_path"}, {"kill", "kill_server"}, {"spawn", "spawn_server"}})
    EXPECT_EQ(frames["foreign"]["four"][key], json({{"ok", false}, {"error", "Command " + cmd + kAcl}})) << key;

  // Deep and huge calls from the frontend location: refused naming the limit.
  const json& deep = frames["frontend"]["deep"];
  EXPECT_EQ(deep["emit10k"], json({{"ok", true}, {"value", nullptr}}));
  for (const char* k : {"emit100k", "emit1m"}) EXPECT_EQ(deep[k], json({{"ok", false}, {"error", kTooDeep}})) << k;
  EXPECT_EQ(deep["direct100k"], json({{"ok", false}, {"value", kTooDeep}}));
  EXPECT_EQ(deep["body100mb"], json({{"ok", false}, {"error", kTooLarge}}));
  EXPECT_EQ(deep["direct100mb"], json({{"ok", false}, {"value", kTooLarge}}));
  EXPECT_EQ(deep["directWide"], json({{"ok", false}, {"value", kTooLarge}}));
  EXPECT_TRUE(lists_ui_server(deep["after"])) << deep["after"];

  // 30,000 fetches of channels that are not open, refused at once; 30,000
  // fetches of an open channel, every replaced one answered at once and the
  // last released by the close; the bound on open channels.
  const json& flood = res["flood"];
  EXPECT_EQ(flood["unknownRefused"], 30000);
  EXPECT_EQ(flood["opened"]["ok"], true);
  EXPECT_GE(flood["answeredBeforeClose"].get<int>(), 29999);
  EXPECT_EQ(flood["replacedAnswered"], 30000);
  EXPECT_EQ(flood["open64"]["ok"], true) << flood["open64"];
  EXPECT_NE(flood["open65"].value("error", "").find("too many open channels"), std::string::npos) << flood["open65"];
  EXPECT_EQ(flood["afterClose"]["ok"], true) << flood["afterClose"];
  EXPECT_EQ(res["killed"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << "RSS " << rss_before << " -> " << rss_after << " KiB";
  RecordProperty("rss_growth_kib", std::to_string(rss_after - rss_before));

  EXPECT_FALSE(run.wait(0ms)) << "the application ended\n" << run.log();
  run.signal(SIGTERM);
  auto ended = run.wait(30s);
  ASSERT_TRUE(ended) << run.log();
  EXPECT_EQ(ended->code, std::optional<int>(0)) << run.log();
}

#ifdef TW_KEYTEST_TARNWICK
// A release signed with another key than the one the program trusts: the
// download fails at the signature check (key id mismatch, the quickest
// failure), and the page has seen Finished before the rejection, every time.
TEST_F(BridgeApp, DownloadRejectionComesAfterItsFinishedEvent) {
  at::Install inst(TW_KEYTEST_TARNWICK, TW_FIXTURE_SERVER);
  at::TempDir keys("tw-keytest");
  const fs::path sec = keys.path() / "other.sec", pub = keys.path() / "other.pub";
  const fs::path archive = keys.path() / "release.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out << "release bytes that no one will unpack " << i << "\n";
  }
  ASSERT_EQ(ts::run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}).exit_code, 0);
  ASSERT_EQ(ts::run({"minisign", "-S", "-s", sec.string(), "-m", archive.string(), "-x",
                     archive.string() + ".minisig"}).exit_code, 0);
  auto sig = ts::run({"base64", "-w0", archive.string() + ".minisig"});
  ASSERT_EQ(sig.exit_code, 0);

  Loopback feed(TW_KEYTEST_FEED_PORT);
  ASSERT_EQ(feed.port(), TW_KEYTEST_FEED_PORT) << "the feed's port is taken";
  const std::string body = at::read_file(archive);
  const std::string manifest = json({{"version", "99.0.0"}, {"url", feed.url("/release.tar.gz")}, {"signature", sig.out}}).dump();
  feed.http().Get("/tarnwick/latest.json", [manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  feed.http().Get("/release.tar.gz", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/gzip");
  });

  inst.write("scenario.js", page("download.js"));
  at::AppRun run = inst.start();
  auto r = inst.wait_result("download", 240s);
  ASSERT_TRUE(r) << run.log();
  const json& res = *r;
  SCOPED_TRACE(res.dump(1));
  EXPECT_EQ(res["origin"], "http://localhost:8100");
  EXPECT_EQ(res["check"], "99.0.0");
  ASSERT_EQ(res["runs"].size(), 20u);
  int finished_first = 0;
  for (const json& one : res["runs"]) {
    EXPECT_EQ(one["ok"], false) << one;
    EXPECT_NE(one.value("error", "").find("key"), std::string::npos) << one;
    EXPECT_EQ(one["started"], 1) << one;
    if (one["finishedAtRejection"] == 1) ++finished_first;
  }
  EXPECT_EQ(finished_first, 20);

  run.signal(SIGTERM);
  auto ended = run.wait(30s);
  ASSERT_TRUE(ended) << run.log();
  EXPECT_EQ(ended->code, std::optional<int>(0)) << run.log();
}
#endif

}  // namespace
