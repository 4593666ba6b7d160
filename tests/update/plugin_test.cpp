// The plug-in's four commands through the shell's call contract, against a
// loopback release signed with a test key made by the real minisign tool.
#include "update/updater_plugin.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "update/json.hpp"
#include "tests/update/support.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers
using shell::Invoke;

// Besides the outcome and payload, records the thread the responder ran on, so a test can check
// that the answer came from another thread.
struct Answer {
  bool ok = false;
  Json payload;
  std::thread::id thread;
};

// One page: its resource table and what its channels received.
struct Page {
  // Shared with every Invoke, so handles returned by check or download stay open across calls
  // until a command or the test closes them.
  std::shared_ptr<shell::ResourceTable> resources = std::make_shared<shell::ResourceTable>();
  // Guards messages, because channel messages arrive on the plugin's threads while the test reads
  // them.
  std::mutex mu;
  std::vector<Json> messages;

  // Sends a call and gives the future answer.
  std::future<Answer> call(shell::Plugin& plugin, const std::string& command, Json args, bool* known = nullptr) {
    // The promise is shared so that the responder's copy keeps it alive after call returns.
    auto promise = std::make_shared<std::promise<Answer>>();
    Invoke inv;
    inv.command = "plugin:updater|" + command;
    inv.args = std::move(args);
    inv.resources = resources;
    // The channel id is ignored; each message is stored as parsed JSON under the lock.
    inv.channel_sink = [this](std::uint32_t, std::string m) {
      std::lock_guard lock(mu);
      messages.push_back(Json::parse(m));
    };
    inv.responder = shell::Responder([promise](bool ok, Json payload) {
      promise->set_value(Answer{ok, std::move(payload), std::this_thread::get_id()});
    });
    // An unhandled command gets its promise set here with "not handled", so waiting on the future
    // cannot hang.
    bool handled = plugin.handle(command, inv);
    if (known) *known = handled;
    if (!handled) promise->set_value(Answer{false, "not handled", std::this_thread::get_id()});
    return promise->get_future();
  }
  Answer wait(shell::Plugin& plugin, const std::string& command, Json args) {
    auto f = call(plugin, command, std::move(args));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
    return f.get();
  }
};

class Plugin : public ::testing::Test {
 protected:
  // The key and the signed 2.0.0 archive are made once for the suite; each test gets its own
  // bundle at 1.0.3 and its own server.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<Scratch>();
    key_ = make_keypair(*scratch_ / "key");
    archive_ = *scratch_ / "release.tar.gz";
    write_archive(archive_, release_entries("Tarnwick.app", "2.0.0"));
    signature_ = key_.sign_b64(archive_);
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    bundle_ = dir_ / "Applications/Tarnwick.app";
    write_file(bundle_ + "/Contents/version.txt", "1.0.3");
    write_file(bundle_ + "/Contents/MacOS/tarnwick", "old");
    fs::create_directories(dir_ / "tmp");
    // The manifest handler waits until gate_open_ is true, which lets a test hold a check pending;
    // the gate is open unless a test closes it first.
    server_.http().Get("/tarnwick/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(gate_mu_);
      gate_cv_.wait(lock, [this] { return gate_open_; });
      res.set_content(manifest_text(), "application/json");
    });
    server_.http().Get("/release.tar.gz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(read_file(archive_), "application/octet-stream");
    });
    server_.start();
  }

  std::string manifest_text() {
    // The manifest has only the "darwin-aarch64-app" entry, which matches the fixture's platform.
    // It has a ".250" fraction to show how dates are formatted, and an "extra" field with unsorted
    // keys to show that rawJson keeps the order received.
    return R"({"version":"v2.0.0","notes":"New things","pub_date":"2024-06-01T12:00:00.250Z","platforms":{)"
           R"("darwin-aarch64-app":{"signature":")" +
           signature_ + R"(","url":")" + server_.url("/release.tar.gz") + R"("}},"extra":[1,{"b":2,"a":1}]})";
  }

  // The executable path sits inside the bundle, so the plugin finds the bundle from it.
  // companion_files names the server that has to sit beside the program for the bundle to count as
  // complete.
  std::unique_ptr<shell::Plugin> make_plugin(Json section, std::shared_ptr<FileOps> files = nullptr) {
    UpdaterOptions o;
    o.file_ops = std::move(files);
    o.platform = Platform{"darwin", "aarch64", "app"};
    o.current_version = "1.0.3";
    o.executable_path = bundle_ + "/Contents/MacOS/tarnwick";
    o.temp_root = dir_ / "tmp";
    o.companion_files = {"tarnwick-server"};
    auto p = make_updater_plugin(o);
    auto s = p->initialize(shell::PluginContext{}, section);
    EXPECT_TRUE(s) << s.error();
    return p;
  }

  // An empty pubkey means the suite's key. The insecure-transport flag allows the loopback http
  // endpoint; without it an http endpoint fails initialize, as ReadsItsSettingsWhenInitialised
  // shows.
  Json section(const std::string& pubkey = "") {
    return Json{{"endpoints", Json::array({server_.url("/tarnwick/latest.json")})},
                {"pubkey", pubkey.empty() ? key_.pubkey_b64() : pubkey},
                {"dangerousInsecureTransportProtocol", true}};
  }

  // Sets the flag under the mutex before notifying, so a waiting handler cannot miss the change.
  void open_gate() {
    std::lock_guard lock(gate_mu_);
    gate_open_ = true;
    gate_cv_.notify_all();
  }

  static inline std::unique_ptr<Scratch> scratch_;
  static inline KeyPair key_;
  static inline std::string archive_, signature_;
  Scratch dir_;
  std::string bundle_;
  LocalServer server_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  Page page_;
};

TEST_F(Plugin, CheckAnswersTheRecordOffTheCallingThread) {
  // Closed before any request is made, so the first check is held at the endpoint.
  gate_open_ = false;
  auto plugin = make_plugin(section());
  bool known = false;
  auto pending = page_.call(*plugin, "check", Json::object(), &known);
  EXPECT_TRUE(known);
  // The endpoint is still holding its answer, so the call cannot have been answered yet.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  open_gate();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer a = pending.get();
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_NE(a.thread, std::this_thread::get_id());
  std::vector<std::string> keys;
  for (auto it = a.payload.begin(); it != a.payload.end(); ++it) keys.push_back(it.key());
  // The payload keys must come in this exact order; the date's ".250" is printed as ".25".
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
  EXPECT_EQ(a.payload["currentVersion"], "1.0.3");
  EXPECT_EQ(a.payload["version"], "2.0.0");
  EXPECT_EQ(a.payload["date"], "2024-06-01T12:00:00.25Z");
  EXPECT_EQ(a.payload["body"], "New things");
  EXPECT_EQ(a.payload["rawJson"].dump(), Json::parse(manifest_text()).dump());
  Answer again = page_.wait(*plugin, "check", Json::object());
  ASSERT_TRUE(again.ok);
  // Each check creates a new handle, even for the same manifest.
  EXPECT_NE(again.payload["rid"], a.payload["rid"]);
}

TEST_F(Plugin, DownloadsWithProgressThenInstallsAndClosesTheArchiveHandle) {
  auto plugin = make_plugin(section());
  Answer check = page_.wait(*plugin, "check", Json::object());
  ASSERT_TRUE(check.ok) << check.payload;
  auto rid = check.payload["rid"].get<std::uint32_t>();
  // Download answers with a handle for the bytes. The channel gets at least three messages: the
  // first carries the content length and the last is Finished.
  Answer dl = page_.wait(*plugin, "download", Json{{"rid", rid}, {"onEvent", {{"__channel__", 7}}}});
  ASSERT_TRUE(dl.ok) << dl.payload;
  auto bytes = dl.payload.get<std::uint32_t>();
  {
    std::lock_guard lock(page_.mu);
    ASSERT_GE(page_.messages.size(), 3u);
    EXPECT_EQ(page_.messages.front()["data"]["contentLength"], fs::file_size(archive_));
    EXPECT_EQ(page_.messages.back().dump(), R"({"event":"Finished"})");
  }
  EXPECT_EQ(read_file(bundle_ + "/Contents/version.txt"), "1.0.3");  // nothing installed yet

  Answer inst = page_.wait(*plugin, "install", Json{{"updateRid", rid}, {"bytesRid", bytes}});
  ASSERT_TRUE(inst.ok) << inst.payload;
  EXPECT_TRUE(inst.payload.is_null());
  EXPECT_EQ(read_file(bundle_ + "/Contents/version.txt"), "2.0.0");
  // close returns false because install already removed the bytes handle.
  EXPECT_FALSE(page_.resources->close(bytes));  // the install closed it
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // A second install with the same handles fails, since the bytes handle is gone.
  Answer twice = page_.wait(*plugin, "install", Json{{"updateRid", rid}, {"bytesRid", bytes}});
  EXPECT_FALSE(twice.ok);
}

TEST_F(Plugin, DownloadAndInstallReplacesTheBundle) {
  auto plugin = make_plugin(section());
  // Null allowDowngrades and null headers are accepted as if they were absent.
  Answer check = page_.wait(*plugin, "check", Json{{"allowDowngrades", nullptr}, {"headers", nullptr}});
  ASSERT_TRUE(check.ok) << check.payload;
  Answer a = page_.wait(*plugin, "download_and_install",
                        Json{{"rid", check.payload["rid"]}, {"onEvent", {{"__channel__", 1}}}, {"timeout", 30000}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(a.payload.is_null());
  EXPECT_EQ(read_file(bundle_ + "/Contents/version.txt"), "2.0.0");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// A complete bundle holds the running program and the server beside it: a
// holding folder left by a cut-off install is removed only then, and its
// bundle is moved back otherwise. The install then fails at moving the
// bundle aside, so what recovery did stays to be seen.
TEST_F(Plugin, InstallRecoversACutOffInstallByTheRunningProgramsOwnFiles) {
  // Only renames of the bundle itself fail, with EBUSY. Recovery, which moves the held folder,
  // still works, and the install then stops when it tries to move the bundle aside.
  struct RefuseMovingAside final : FileOps {
    explicit RefuseMovingAside(std::string b) : bundle(std::move(b)) {}
    std::string bundle;
    int rename(const std::string& from, const std::string& to) override {
      return from == bundle ? EBUSY : system_file_ops().rename(from, to);
    }
    int remove_all(const std::string& p) override { return system_file_ops().remove_all(p); }
    bool exists(const std::string& p) override { return system_file_ops().exists(p); }
    void touch(const std::string&) override {}
  };
  // A holding folder with a 0.9.0 bundle. With the server file present the bundle is complete and
  // the holding folder is deleted, leaving 1.0.3; without it the held bundle is moved back, giving
  // 0.9.0.
  const std::string held = dir_ / "Applications/.Tarnwick.app.update-old-a1B2c3/Tarnwick.app";
  for (bool with_server : {true, false}) {
    SCOPED_TRACE(with_server ? "complete" : "no server beside the program");
    fs::remove_all(bundle_);
    write_file(bundle_ + "/Contents/version.txt", "1.0.3");
    write_file(bundle_ + "/Contents/MacOS/tarnwick", "old");
    write_file(held + "/Contents/version.txt", "0.9.0");
    if (with_server) write_file(bundle_ + "/Contents/MacOS/tarnwick-server", "server");
    auto plugin = make_plugin(section(), std::make_shared<RefuseMovingAside>(bundle_));
    Answer check = page_.wait(*plugin, "check", Json::object());
    ASSERT_TRUE(check.ok) << check.payload;
    Answer a = page_.wait(*plugin, "download_and_install",
                          Json{{"rid", check.payload["rid"]}, {"onEvent", {{"__channel__", 1}}}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(read_file(bundle_ + "/Contents/version.txt"), with_server ? "1.0.3" : "0.9.0");
    // In both rounds nothing but the bundle is left in Applications.
    EXPECT_EQ(names_in(dir_ / "Applications"), std::vector<std::string>{"Tarnwick.app"});
  }
}

TEST_F(Plugin, ThePlaceholderKeyFailsEveryDownloadAfterFinished) {
  // The placeholder key does not stop initialize or check; every download still sends Finished and
  // then fails, and nothing is installed.
  auto plugin = make_plugin(section("REPLACE_ME_WITH_THE_RELEASE_PUBLIC_KEY_"));
  Answer check = page_.wait(*plugin, "check", Json::object());
  ASSERT_TRUE(check.ok) << check.payload;
  for (const char* command : {"download", "download_and_install"}) {
    page_.messages.clear();
    Answer a = page_.wait(*plugin, command, Json{{"rid", check.payload["rid"]}, {"onEvent", {{"__channel__", 1}}}});
    EXPECT_FALSE(a.ok) << command;
    EXPECT_TRUE(a.payload.is_string());
    std::lock_guard lock(page_.mu);
    ASSERT_FALSE(page_.messages.empty());
    EXPECT_EQ(page_.messages.back().dump(), R"({"event":"Finished"})");
  }
  EXPECT_EQ(read_file(bundle_ + "/Contents/version.txt"), "1.0.3");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Plugin, RejectsUnknownOrClosedHandlesAndBadArguments) {
  auto plugin = make_plugin(section());
  Answer check = page_.wait(*plugin, "check", Json::object());
  ASSERT_TRUE(check.ok);
  auto rid = check.payload["rid"].get<std::uint32_t>();
  // The handle from check is closed first, so the cases below that use rid refer to a closed
  // handle.
  ASSERT_TRUE(page_.resources->close(rid));
  Json ch = {{"__channel__", 1}};
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"download", Json{{"rid", rid}, {"onEvent", ch}}},
      {"download", Json{{"rid", 999}, {"onEvent", ch}}},
      {"download_and_install", Json{{"rid", rid}, {"onEvent", ch}}},
      {"install", Json{{"updateRid", rid}, {"bytesRid", 999}}},
      {"download", Json{{"onEvent", ch}}},
      {"download", Json{{"rid", 1}}},
      {"download", Json{{"rid", -1}, {"onEvent", ch}}},
      {"check", Json{{"headers", "X-A: 1"}}},
      {"check", Json{{"headers", Json::array({Json::array({"X-A", "1\r\nX-B: 2"})})}}},
      {"check", Json{{"timeout", "soon"}}},
      {"check", Json{{"proxy", "::not a url::"}}},
      {"check", Json{{"allowDowngrades", "yes"}}},
  };
  for (const auto& c : cases) {
    Answer a = page_.wait(*plugin, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_TRUE(a.payload.is_string() && !a.payload.get<std::string>().empty()) << c.args;
  }
  bool known = true;
  // "restart" is not one of the four commands, so handle reports it as unknown.
  page_.call(*plugin, "restart", Json::object(), &known);
  EXPECT_FALSE(known);
}

TEST_F(Plugin, ReadsItsSettingsWhenInitialised) {
  // An empty endpoints list is accepted at initialize but makes check fail with this fixed
  // message.
  auto none = make_plugin(Json{{"endpoints", Json::array()}, {"pubkey", "K"}});
  Answer a = page_.wait(*none, "check", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Updater does not have any endpoints set.");

  // With default options, initialize refuses an http endpoint when the insecure-transport flag is
  // not set, and accepts https.
  auto p = make_updater_plugin({});
  EXPECT_EQ(p->name(), "updater");
  EXPECT_FALSE(p->initialize(shell::PluginContext{}, Json{{"endpoints", {"http://u.test/tarnwick/latest.json"}}}));
  EXPECT_TRUE(p->initialize(shell::PluginContext{}, Json{{"endpoints", {"https://u.test/tarnwick/latest.json"}}}));
}

}  // namespace
}  // namespace tw::update
