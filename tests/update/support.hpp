// Test fixtures for the update mechanism: a loopback HTTP server, minisign
// keys made by the real tool, release archives written with libarchive, and
// temporary folders. Everything here cleans up after itself.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tool.hpp"
#include "tests/support/files.hpp"
#include "base/temp_path.hpp"
#include "update/tree_listing.hpp"

namespace tw::update {

inline std::ostream& operator<<(std::ostream& o, const TreeEntry& e) {
  const char* kinds[] = {"folder", "file", "link"};
  return o << kinds[static_cast<int>(e.kind)] << " " << std::oct << e.mode << std::dec << " " << e.sha256 << e.target;
}

}  // namespace tw::update

namespace tw::update::testing {

namespace fs = std::filesystem;

using test_support::read_file;

inline void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string base64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out;
  for (unsigned char c : d) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// The tree below `root` as it is on disk, read back without following links.
inline TreeListing read_tree(const std::string& root) {
  TreeListing out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    TreeEntry e;
    if (S_ISDIR(st.st_mode)) {
      e.kind = TreeEntry::Kind::Folder;
      e.mode = st.st_mode & 07777;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = TreeEntry::Kind::Link;
      e.target = fs::read_symlink(it->path()).string();
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << it->path();
      e.mode = st.st_mode & 07777;
      e.sha256 = sha256_hex(read_file(it->path()));
    }
    out[it->path().lexically_relative(root).string()] = e;
  }
  return out;
}

// A user and group id that no account or group has: an ordinary owner that
// tests running as root can give files to.
inline unsigned unused_id() {
  unsigned id = 61000;
  while (::getpwuid(id) || ::getgrgid(id)) ++id;
  return id;
}

// Gives `root` and everything below it (links themselves) to uid:gid.
inline void chown_tree(const std::string& root, unsigned uid, unsigned gid) {
  EXPECT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    EXPECT_EQ(::lchown(it->path().c_str(), uid, gid), 0) << it->path();
}

// The names in `folder`, sorted.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh folder under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    auto d = TempDir::create(system_temp_dir(), "tw-update-test-");
    if (!d) throw std::runtime_error(d.error());
    dir_ = std::move(*d);
  }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& rel) const { return dir_.path() + "/" + rel; }

 private:
  TempDir dir_;
};

// An httplib server on 127.0.0.1 at a port the system picks (outside 8100-8199).
class LocalServer {
 public:
  LocalServer() : server_(std::make_unique<httplib::Server>()) {}
  explicit LocalServer(std::unique_ptr<httplib::Server> s) : server_(std::move(s)) {}
  ~LocalServer() { stop(); }

  httplib::Server& http() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A minisign key pair made with `minisign -G -W` (no password).
struct KeyPair {
  std::string dir;
  std::string pub_path, sec_path;
  std::string pubkey_b64() const { return base64(read_file(pub_path)); }
  // Signs `file` with the real tool; legacy uses "-l" (no pre-hashing).
  std::string sign_b64(const std::string& file, bool legacy = false, const std::string& comment = "") const {
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_path, "-m", file, "-x", file + ".minisig"};
    if (legacy) argv.push_back("-l");
    if (!comment.empty()) {
      argv.push_back("-t");
      argv.push_back(comment);
    }
    auto rc = run_tool(argv);
    EXPECT_TRUE(rc && *rc == 0) << "minisign -S failed";
    return base64(read_file(file + ".minisig"));
  }
};

inline KeyPair make_keypair(const std::string& dir) {
  fs::create_directories(dir);
  KeyPair k{dir, dir + "/key.pub", dir + "/key.sec"};
  auto rc = run_tool({"minisign", "-G", "-W", "-f", "-p", k.pub_path, "-s", k.sec_path});
  EXPECT_TRUE(rc && *rc == 0) << "minisign -G failed";
  return k;
}

// One entry of a test archive.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  Entry(Kind k, std::string n, std::string d = "", std::string t = "", int m = 0644)
      : kind(k), name(std::move(n)), data(std::move(d)), target(std::move(t)), mode(m) {}
  Kind kind = File;
  std::string name;
  std::string data;     // file contents
  std::string target;   // link target
  int mode = 0644;
};

// Writes a gzip-compressed tar (pax) with exactly these entries, in order.
inline void write_archive(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        archive_entry_set_size(ae, 0);
        break;
      case Entry::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::File && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A small release: one top-level folder holding an executable and a resource.
inline std::vector<Entry> release_entries(const std::string& top, const std::string& version) {
  return {{Entry::Dir, top, "", "", 0755},
          {Entry::Dir, top + "/Contents", "", "", 0755},
          {Entry::File, top + "/Contents/tarnwick", "#!/bin/sh\necho " + version + "\n", "", 0755},
          {Entry::File, top + "/Contents/version.txt", version, "", 0644}};
}

}  // namespace tw::update::testing
