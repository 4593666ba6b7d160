// The release pipeline end to end, as a maintainer and a user meet it:
// version A is built with a fresh test key and installed; scripts/release
// makes version B with the same key; a loopback HTTP server plays the update
// host; the installed A, under X, is driven by a page at the frontend
// location through desktop.updater. Slow (two builds of the program), so it
// runs only with TARNWICK_SLOW_TESTS=1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tw::test_support::Child;
using tw::test_support::read_file;
using tw::test_support::run;
using tw::test_support::RunOptions;
using tw::test_support::TempDir;
using tw::test_support::write_file;

namespace {

// Compile definitions: the source tree, the build tree, and the fixture executable copied over the
// installed server.
const fs::path kRoot = TW_SOURCE_DIR;
const fs::path kBuild = TW_BINARY_DIR;
const fs::path kFixtureServer = TW_FIXTURE_SERVER;
// A is lower than B, so a check from the installed A offers B.
const std::string kVersionA = "1.0.4";
const std::string kVersionB = "1.0.5";

// The update host: one manifest at /tarnwick/latest.json and files under /files/.
class UpdateHost {
 public:
  // The socket options replace the library's defaults with SO_REUSEADDR alone. Binding to a free
  // loopback port before the listener thread starts means port() and url() are valid once the
  // constructor returns, so the builds in prepare can embed the endpoint.
  UpdateHost() {
    server_.set_socket_options([](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Handlers lock mutex_ because serve may replace the content from the test thread while server
    // threads answer.
    server_.Get("/tarnwick/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.Get(R"(/files/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      // matches[1] is the path's last component; a name not being served gets 404 with no body.
      const auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop must come first, since listen_after_bind blocks the thread until the server stops.
  ~UpdateHost() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Manifest and files are swapped together under the lock, so a request sees the whole old set or
  // the whole new one.
  void serve(std::string manifest, std::map<std::string, std::string> files) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = std::move(manifest);
    files_ = std::move(files);
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  // Served until the first serve call.
  std::string manifest_ = "{}";
  std::map<std::string, std::string> files_;
  int port_ = -1;
  std::thread thread_;
};

// Standard base64 with '=' padding: each 3 bytes become 4 characters. For 4 input bytes, one full
// group gives 4 characters and the single byte left gives 2 more plus "==", 8 in all.
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // i + 2 < size admits only complete 3-byte groups and cannot underflow on short input.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One or two bytes remain; with two, the third character is real and only the last is '='.
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Every regular file of a folder, by relative path, with its bytes and
// whether it is executable.
std::map<std::string, std::pair<std::string, bool>> folder_contents(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, bool>> out;
  std::error_code ec;
  // The error_code overloads end the walk quietly on a failure and keep what was gathered, instead
  // of throwing. Keys are relative paths, so folders at different places compare equal when their
  // layouts match.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Only the owner's execute bit is recorded.
    const bool exec = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    out[fs::relative(it->path(), folder).string()] = {read_file(it->path()), exec};
  }
  return out;
}

class ReleaseEndToEnd : public ::testing::Test {
 protected:
  // Runs once for all tests. Without TARNWICK_SLOW_TESTS=1, state_ stays null and SetUp skips each
  // test; a failed prepare leaves its text in setup_error, which fails every test.
  static void SetUpTestSuite() {
    const char* slow = std::getenv("TARNWICK_SLOW_TESTS");
    if (slow == nullptr || std::string(slow) != "1") return;
    state_ = std::make_unique<State>();
    state_->setup_error = state_->prepare();
  }
  // Destroying State stops the update host and releases the temporary folder.
  static void TearDownTestSuite() { state_.reset(); }

  void SetUp() override {
    if (!state_) GTEST_SKIP() << "set TARNWICK_SLOW_TESTS=1 to build two versions and update between them";
    ASSERT_EQ(state_->setup_error, "");
  }

  // Member order matters: tmp comes before the paths built from it, and host before prepare uses
  // its url.
  struct State {
    TempDir tmp{"tw-release-e2e"};
    UpdateHost host;
    fs::path keys = tmp.path() / "keys";
    fs::path pristine = tmp.path() / "pristine";  // installed A, copied for each test
    fs::path out = tmp.path() / "out";
    // scripts/release is given this same folder with --build-dir, so B is built from A's
    // configured tree.
    fs::path build = kBuild / "release-e2e";
    std::string setup_error;
    json manifest;          // latest.json of B as written
    std::string archive;    // bytes of B's archive
    std::string archive_name;
    std::string platform;

    // Empty on success; otherwise the step's name, exit code and output, for example "building A
    // failed (2):\n...".
    std::string step(const char* what, const tw::test_support::RunResult& r) {
      if (r.exit_code == 0) return "";
      return std::string(what) + " failed (" + std::to_string(r.exit_code) + "):\n" + r.out + r.err;
    }

    // Two key pairs: "release" goes into A and signs B, and "other" only signs the rejected case.
    // -W leaves the secret keys without a password, so later signing needs no prompt.
    std::string prepare() {
      fs::create_directories(keys);
      for (const char* name : {"release", "other"}) {
        if (auto e = step("minisign -G", run({"minisign", "-G", "-W", "-p", (keys / (std::string(name) + ".pub")).string(),
                                              "-s", (keys / (std::string(name) + ".key")).string()}));
            !e.empty())
          return e;
      }
      const auto t0 = std::chrono::steady_clock::now();
      RunOptions long_run;
      // Builds can take long, so each gets up to an hour.
      long_run.timeout = std::chrono::seconds(3600);
      // Version A: the key, and an endpoint on this machine over plain http.
      if (auto e = step("configuring A",
                        run({"cmake", "-S", kRoot.string(), "-B", build.string(), "-G", "Ninja",
                             "-DCMAKE_BUILD_TYPE=Release", "-DTARNWICK_VERSION=" + kVersionA,
                             "-DTARNWICK_UPDATER_PUBKEY=" + base64(read_file(keys / "release.pub")),
                             "-DTARNWICK_UPDATER_ENDPOINT=" + host.url("/tarnwick/latest.json"),
                             "-DTARNWICK_UPDATER_INSECURE_TRANSPORT=ON"},
                            long_run));
          !e.empty())
        return e;
      // Only the program and its server are built.
      if (auto e = step("building A", run({"cmake", "--build", build.string(), "--parallel", "2", "--target", "tarnwick",
                                           "tarnwick-server"},
                                          long_run));
          !e.empty())
        return e;
      // Installed once into pristine; each test copies it, so every test starts from an untouched
      // A.
      if (auto e = step("installing A", run({"cmake", "--install", build.string(), "--prefix", pristine.string()}));
          !e.empty())
        return e;
      const auto t1 = std::chrono::steady_clock::now();
      // Version B, made the maintainer's way; its program asks the same host.
      if (auto e = step("scripts/release",
                        run({(kRoot / "scripts" / "release").string(), kVersionB, "--key", (keys / "release.key").string(),
                             "--base-url", host.url("/files"), "--notes", "Faster \"start\"\nand fixes",
                             "--endpoint", host.url("/tarnwick/latest.json"), "--out", out.string(), "--build-dir",
                             build.string()},
                            long_run));
          !e.empty())
        return e;
      const auto t2 = std::chrono::steady_clock::now();
      std::printf("[ timing   ] build+install A: %llds, release B: %llds\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(t1 - t0).count()),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(t2 - t1).count()));
      // Parsing without exceptions yields a discarded value on bad input, which is reported with
      // the file's text.
      manifest = json::parse(read_file(out / "latest.json"), nullptr, false);
      if (manifest.is_discarded() || !manifest.contains("platforms") || manifest["platforms"].size() != 1)
        return "latest.json is not what was expected: " + read_file(out / "latest.json");
      platform = manifest["platforms"].begin().key();
      // With platform "linux-x86_64-app" this gives "tarnwick-1.0.5-linux-x86_64-app.tar.gz".
      archive_name = "tarnwick-" + kVersionB + "-" + platform + ".tar.gz";
      archive = read_file(out / archive_name);
      if (archive.empty()) return "no archive " + archive_name;
      return "";
    }
  };

  // A fresh copy of the installed A with the driving fixture as its server.
  fs::path install_a(const std::string& name) {
    const fs::path prefix = state_->tmp.path() / name;
    // cp -a keeps file modes and the relative link in bin/.
    EXPECT_EQ(run({"cp", "-a", state_->pristine.string(), prefix.string()}).exit_code, 0);
    put_fixture(prefix);
    return prefix;
  }
  static void put_fixture(const fs::path& prefix) {
    const fs::path server = prefix / "lib/tarnwick/tarnwick-server";
    // copy_file without overwrite options fails on an existing target, so the installed server is
    // removed first.
    fs::remove(server);
    fs::copy_file(kFixtureServer, server);
  }

  // Starts the installed program, lets the page drive the updater in `mode`,
  // and gives the page's reports once it is done. Stops everything it started.
  std::vector<json> run_installed(const fs::path& prefix, const std::string& mode) {
    // The counter gives each run a home of its own, for example "home-update-0", so no run reads
    // another's results.jsonl.
    const fs::path home = state_->tmp.path() / ("home-" + prefix.filename().string() + "-" + std::to_string(runs_++));
    fs::create_directories(home);
    // The fixture server reads this file to choose between updating and only checking.
    EXPECT_TRUE(write_file(home / "mode", mode + "\n"));
    // One runtime folder for the runs of this test: their instance lock is
    // then theirs alone, not shared with anything else on this account.
    const fs::path runtime = state_->tmp.path() / "xdg-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    RunOptions options;
    options.cwd = home;
    options.env = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
    const fs::path log = home / "tarnwick.log";
    auto app = Child::start({(prefix / "bin/tarnwick").string()}, options, log);
    EXPECT_TRUE(app.has_value());
    std::vector<json> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool done = false;
    // Each pass re-reads the whole results file and rebuilds results from it. The loop ends when
    // the page is done, after 120 seconds, or when the program exits.
    while (!done && app && std::chrono::steady_clock::now() < deadline && !app->poll()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      results.clear();
      std::istringstream lines(read_file(home / "results.jsonl"));
      std::string line;
      while (std::getline(lines, line)) {
        results.push_back(json::parse(line, nullptr, false));
        const json& r = results.back();
        // A server record with an error means the page was never reached, so no "done" will
        // follow.
        done = done || r.value("step", "") == "done" || (r.value("step", "") == "server" && r.contains("error"));
      }
    }
    // The page may still be posting the final "done" after an error.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (app) app->stop(SIGTERM, std::chrono::seconds(3));
    for (const auto& r : results)
      if (r.value("step", "") == "server" && r.contains("pid")) kill(static_cast<pid_t>(r["pid"].get<long>()), SIGKILL);
    tw::test_support::kill_processes_under(prefix);
    EXPECT_TRUE(done) << "the page did not finish; program log:\n" << read_file(log);
    return results;
  }

  // The first record with that step, or a null json that callers test with is_null.
  static json find_step(const std::vector<json>& results, const std::string& step) {
    for (const auto& r : results)
      if (r.value("step", "") == step) return r;
    return json();
  }

  // The version the installed program runs, read through a check against a
  // manifest that is always newer.
  std::string running_version(const fs::path& prefix) {
    // 99.0.0 is newer than both A and B, so the check always returns an update object carrying
    // currentVersion. With no files served and mode "version", the page stops after the check.
    json newer = state_->manifest;
    newer["version"] = "99.0.0";
    state_->host.serve(newer.dump(), {});
    const auto results = run_installed(prefix, "version");
    const json check = find_step(results, "check");
    // Returns the failure as text, so the caller's EXPECT_EQ shows the reports.
    if (check.is_null() || !check["update"].is_object()) return "<no update record: " + json(results).dump() + ">";
    return check["update"].value("currentVersion", "<none>");
  }

  static std::unique_ptr<State> state_;
  int runs_ = 0;
};
std::unique_ptr<ReleaseEndToEnd::State> ReleaseEndToEnd::state_;

// The manifest's signature is the whole .minisig file in base64, and the archive must verify with
// the release public key.
TEST_F(ReleaseEndToEnd, ReleaseIsASignedArchiveOfTheApplicationFolderAndItsManifest) {
  const json& m = state_->manifest;
  EXPECT_EQ(m["version"], kVersionB);
  EXPECT_EQ(m["notes"], "Faster \"start\"\nand fixes");
  EXPECT_TRUE(std::regex_match(m["pub_date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(state_->platform, "linux-x86_64-app");
  const json& entry = m["platforms"][state_->platform];
  EXPECT_EQ(entry["url"], state_->host.url("/files/" + state_->archive_name));
  EXPECT_EQ(entry["signature"], base64(read_file(state_->out / (state_->archive_name + ".minisig"))));
  const auto verify = run({"minisign", "-V", "-p", (state_->keys / "release.pub").string(), "-m",
                           (state_->out / state_->archive_name).string()});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;

  const auto listing = run({"tar", "-tzf", (state_->out / state_->archive_name).string()});
  ASSERT_EQ(listing.exit_code, 0);
  std::istringstream lines(listing.out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("tarnwick/", 0), 0u) << line;
    names.push_back(line);
  }
  // The archive holds just the application folder and its two executables.
  EXPECT_EQ(names, (std::vector<std::string>{"tarnwick/", "tarnwick/tarnwick", "tarnwick/tarnwick-server"}));
}

TEST_F(ReleaseEndToEnd, InstalledVersionUpdatesItselfToTheRelease) {
  const fs::path prefix = install_a("update");
  state_->host.serve(state_->manifest.dump(), {{state_->archive_name, state_->archive}});
  const auto results = run_installed(prefix, "update");
  ASSERT_TRUE(find_step(results, "error").is_null()) << json(results).dump();

  const json check = find_step(results, "check");
  ASSERT_TRUE(check["update"].is_object()) << json(results).dump();
  EXPECT_EQ(check["update"]["currentVersion"], kVersionA);
  EXPECT_EQ(check["update"]["version"], kVersionB);
  EXPECT_EQ(check["update"]["body"], "Faster \"start\"\nand fixes");

  const json download = find_step(results, "download");
  ASSERT_TRUE(download["error"].is_null()) << download.dump();
  const json& events = download["events"];
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front()["event"], "Started");
  // The first event gives the full length, the events between first and last are Progress chunks
  // whose lengths must add up to it, and the last is Finished.
  EXPECT_EQ(events.front()["data"]["contentLength"], state_->archive.size());
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, state_->archive.size());
  EXPECT_EQ(events.back()["event"], "Finished");
  EXPECT_FALSE(find_step(results, "install").is_null()) << json(results).dump();

  // The application folder now is B's, file for file, with the mode the
  // installed folder had, and the update left nothing beside it.
  struct stat st {};
  ASSERT_EQ(::stat((prefix / "lib/tarnwick").c_str(), &st), 0);
  // The replaced folder keeps the installed folder's mode, 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::string> in_lib;
  for (const auto& e : fs::directory_iterator(prefix / "lib")) in_lib.push_back(e.path().filename().string());
  // lib/ holds nothing beside the application folder, so nothing from the update is left over.
  EXPECT_EQ(in_lib, std::vector<std::string>{"tarnwick"});
  const fs::path unpacked = state_->tmp.path() / "unpacked-b";
  fs::create_directories(unpacked);
  ASSERT_EQ(run({"tar", "-xzf", (state_->out / state_->archive_name).string(), "-C", unpacked.string()}).exit_code, 0);
  // The updated folder is compared, file for file with contents and execute bits, against B's
  // archive unpacked separately.
  EXPECT_TRUE(folder_contents(prefix / "lib/tarnwick") == folder_contents(unpacked / "tarnwick"));
  EXPECT_EQ(fs::canonical(prefix / "bin/tarnwick"), fs::canonical(prefix / "lib/tarnwick/tarnwick"));

  // B's real server is in place; the driving fixture goes back beside it to
  // ask the new program its version.
  put_fixture(prefix);
  EXPECT_EQ(running_version(prefix), kVersionB);
}

TEST_F(ReleaseEndToEnd, RejectedDownloadLeavesTheInstalledVersionInPlaceAndWorking) {
  // Tampered: one byte of the archive changed, the signature as released.
  std::string tampered = state_->archive;
  // Flips the lowest bit of the middle byte while the released signature stays the same.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
  // Other key: the genuine archive, signed by a key the program does not carry.
  const fs::path other_sig = state_->tmp.path() / "other.minisig";
  ASSERT_EQ(run({"minisign", "-S", "-s", (state_->keys / "other.key").string(), "-m",
                 (state_->out / state_->archive_name).string(), "-x", other_sig.string()})
                .exit_code,
            0);
  json other_manifest = state_->manifest;
  // The same manifest, except that its signature comes from the key A does not carry.
  other_manifest["platforms"][state_->platform]["signature"] = base64(read_file(other_sig));

  struct Case {
    const char* what;
    std::string manifest;
    std::string archive;
  };
  const Case cases[] = {
      {"tampered archive", state_->manifest.dump(), tampered},
      {"manifest signed by another key", other_manifest.dump(), state_->archive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first letter of the case name picks a separate prefix for each case.
    const fs::path prefix = install_a(std::string("rejected-") + (c.what[0] == 't' ? "tampered" : "other-key"));
    // Snapshot of A's folder, compared with the folder after the refused update.
    const auto before = folder_contents(prefix / "lib/tarnwick");
    state_->host.serve(c.manifest, {{state_->archive_name, c.archive}});
    const auto results = run_installed(prefix, "update");

    const json check = find_step(results, "check");
    ASSERT_TRUE(check["update"].is_object()) << json(results).dump();
    const json download = find_step(results, "download");
    ASSERT_TRUE(download.is_object()) << json(results).dump();
    EXPECT_TRUE(download["error"].is_string() && !download["error"].get<std::string>().empty()) << download.dump();
    // The download still reports Finished; the rejection shows in the error text, and no install
    // step follows.
    EXPECT_EQ(download["events"].back()["event"], "Finished");
    EXPECT_TRUE(find_step(results, "install").is_null());

    EXPECT_TRUE(folder_contents(prefix / "lib/tarnwick") == before);
    // The program left in place still runs and still reports A.
    EXPECT_EQ(running_version(prefix), kVersionA);
  }
}

}  // namespace
