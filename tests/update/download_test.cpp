// Download with progress events and verification, against loopback servers
// and signatures made by the real minisign tool.
#include <gtest/gtest.h>

#include "tests/update/raw_server.hpp"
#include "tests/update/support.hpp"
#include "update/updater.hpp"

namespace tw::update {
namespace {

using namespace tw::update::testing;  // NOLINT: test helpers

// Fixture. The key pair, a 300003-byte archive, an empty file and the signatures of both are made
// once for the whole suite in a shared scratch folder. Each test gets its own loopback server,
// with its routes registered in SetUp.
class Download : public ::testing::Test {
 protected:
  // Runs once before any test. The archive is 300000 'a' bytes plus "end", 300003 bytes in all,
  // which the Started and Progress totals are checked against. The signatures cover the files on
  // disk, so each route must serve exactly read_file of the same path.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<Scratch>();
    key_ = make_keypair(*scratch_ / "key");
    archive_ = *scratch_ / "release.tar.gz";
    write_file(archive_, std::string(300000, 'a') + "end");
    signature_ = key_.sign_b64(archive_);
    empty_ = *scratch_ / "empty";
    write_file(empty_, "");
    empty_signature_ = key_.sign_b64(empty_);
  }
  // Resetting the pointer destroys the shared Scratch once, after the last test of the suite.
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    // set_content gives a body of known length, so this reply carries a Content-Length of 300003.
    server_.http().Get("/archive", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(read_file(archive_), "application/octet-stream");
      res.set_header("X-Saw-Accept", req.get_header_value("Accept"));
    });
    // The chunked provider sends the whole archive as a single chunk and then ends the stream. A
    // chunked reply has no Content-Length, which produces the null contentLength case.
    server_.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::string data = read_file(archive_);
        sink.write(data.data(), data.size());
        sink.done();
        return true;
      });
    });
    // A zero-byte body, to be checked against empty_signature_ rather than the archive's
    // signature.
    server_.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    // Bodiless error statuses, whose code and reason phrase must both show up in the error text.
    server_.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.http().Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
    // The handler captures this and stores the X-Token and Accept headers in per-test fields,
    // which the headers test reads after download_update returns.
    server_.http().Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      seen_token_ = req.get_header_value("X-Token");
      seen_accept_ = req.get_header_value("Accept");
      res.set_content(read_file(archive_), "application/octet-stream");
    });
    server_.start();
  }

  // Builds an Update from 1.0.3 to 1.0.4 that points at url and carries the given base64
  // signature.
  Update update(const std::string& url, const std::string& sig) {
    Update u;
    u.current_version = "1.0.3";
    u.version = "1.0.4";
    u.download_url = url;
    u.signature = sig;
    return u;
  }

  // The only field set is the test key's public key, so signatures made by key_ verify and all
  // others fail.
  Settings settings() {
    Settings s;
    s.pubkey = key_.pubkey_b64();
    return s;
  }

  // Appends every event passed to on_event, in order, to the caller's vector, which must outlive
  // the call. Temp files go under the scratch folder, so a test can count what is left there.
  Result<TempFile> download(const Update& u, std::vector<Json>& events, const Settings& s) {
    DownloadOptions o;
    o.on_event = [&](Json e) { events.push_back(std::move(e)); };
    o.temp_root = scratch_->path();
    return download_update(s, u, o);
  }

  // Only Progress events count. For example, chunks of 100000, 100000 and 100003 sum to 300003,
  // and Started and Finished add nothing.
  static std::uint64_t progress_total(const std::vector<Json>& events) {
    std::uint64_t n = 0;
    for (const auto& e : events)
      if (e["event"] == "Progress") n += e["data"]["chunkLength"].get<std::uint64_t>();
    return n;
  }

  // Inline statics are shared by every test in the suite and are set only in SetUpTestSuite.
  static inline std::unique_ptr<Scratch> scratch_;
  static inline KeyPair key_;
  static inline std::string archive_, signature_, empty_, empty_signature_;
  LocalServer server_;
  std::string seen_token_, seen_accept_;
};

TEST_F(Download, StreamsToAFileWithStartedProgressAndFinishedInOrder) {
  std::vector<Json> events;
  auto f = download(update(server_.url("/archive"), signature_), events, settings());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(read_file(f->path()), read_file(archive_));
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":300003}})");
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["event"], "Progress");
  EXPECT_EQ(progress_total(events), 300003u);
  // The path is saved before the move. Letting the moved-to TempFile go out of scope must remove
  // the downloaded file.
  std::string path = f->path();
  { TempFile gone = std::move(*f); }
  EXPECT_FALSE(fs::exists(path));
}

// Both a chunked reply and one whose Content-Length overflows 64 bits must report a null length,
// while Progress still adds up to the real body size.
TEST_F(Download, StartedCarriesNullWithoutAReadableContentLength) {
  std::string body = read_file(archive_);
  // Beyond 64 bits: curl reads such an answer to its end, but the number is unreadable.
  RawServer garbled("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\nConnection: close\r\n\r\n" + body);
  for (const std::string& url : {server_.url("/chunked"), garbled.url("/x")}) {
    std::vector<Json> events;
    auto f = download(update(url, signature_), events, settings());
    ASSERT_TRUE(f) << url << ": " << f.error();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":null}})") << url;
    EXPECT_EQ(progress_total(events), body.size());
  }
}

// With zero bytes there is no Started or Progress event, only Finished, and the empty file's own
// signature verifies.
TEST_F(Download, AnEmptyBodyGivesOnlyFinished) {
  std::vector<Json> events;
  auto f = download(update(server_.url("/empty"), empty_signature_), events, settings());
  ASSERT_TRUE(f) << f.error();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(), R"({"event":"Finished"})");
}

// A non-2xx status fails with "status: <code> <reason>".
TEST_F(Download, FailsOnANon2xxStatusWithCodeAndReason) {
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {{"/missing", "Download request failed with status: 404 Not Found"},
               {"/teapot", "Download request failed with status: 418 I'm a teapot"}};
  for (const auto& c : cases) {
    std::vector<Json> events;
    auto f = download(update(server_.url(c.path), signature_), events, settings());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.message);
    // Nothing is emitted, so the status check comes before Started.
    EXPECT_TRUE(events.empty());
  }
}

// Each case downloads the whole archive and fails only at verification, after Finished. The cases
// are an unusable key, a valid signature over a different file, and base64 far too short to be a
// signature.
TEST_F(Download, FailsVerificationAfterFinishedAndLeavesNoFileBehind) {
  Settings placeholder;
  placeholder.pubkey = "REPLACE_WITH_RELEASE_PUBLIC_KEY_BASE64__";
  struct Case {
    const char* what;
    Settings settings;
    std::string signature;
  } cases[] = {
      {"placeholder key", placeholder, signature_},
      {"signature of another file", settings(), empty_signature_},
      {"garbage signature", settings(), "AAAA"},
  };
  // Counts the scratch folder's entries beforehand. An equal count afterwards shows that every
  // failed download deleted its temp file.
  auto before = std::distance(fs::directory_iterator(scratch_->path()), fs::directory_iterator{});
  for (const auto& c : cases) {
    std::vector<Json> events;
    auto f = download(update(server_.url("/archive"), c.signature), events, c.settings);
    ASSERT_FALSE(f) << c.what;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})") << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_->path()), fs::directory_iterator{}), before);
}

// Without download options, the Update's own headers are sent, with an octet-stream Accept.
// Headers given in the options replace them, Accept included.
TEST_F(Download, SendsTheGivenHeadersInPlaceOfTheChecksAndOctetStreamAccept) {
  Update u = update(server_.url("/headers"), signature_);
  u.headers = {{"X-Token", "from-check"}};
  std::vector<Json> events;
  ASSERT_TRUE(download(u, events, settings()));
  EXPECT_EQ(seen_token_, "from-check");
  EXPECT_EQ(seen_accept_, "application/octet-stream");

  // The second call sets no on_event.
  DownloadOptions o;
  o.headers = Headers{{"X-Token", "from-download"}, {"Accept", "*/*"}};
  o.temp_root = scratch_->path();
  ASSERT_TRUE(download_update(settings(), u, o));
  EXPECT_EQ(seen_token_, "from-download");
  EXPECT_EQ(seen_accept_, "*/*");
}

}  // namespace
}  // namespace tw::update
