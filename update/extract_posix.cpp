/*
 * Unpacks a gzip tar into a destination folder entry by entry with libarchive, opening each folder
 * through descriptors relative to the destination so that no link on the way is followed. For each
 * header the name is cut to components, the parent folders are walked and created, the slot is
 * cleared, and the entry is made as a folder, file, symbolic link or hard link; any other type
 * stops the unpacking. With a listing, every entry and implied folder is recorded with its kind,
 * mode and SHA-256, and a hard link takes its target's record.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <sodium.h>

#include "update/extract.hpp"
#include "base/path_name.hpp"
#include "base/unique_fd.hpp"

namespace tw::update {
namespace {

// Lets unique_ptr release the reader with archive_read_free on every early return of
// extract_archive.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error refused(const std::string& name, const std::string& why) {
  return err("refusing archive entry `" + name + "`: " + why);
}

Error os_error(const std::string& name, const char* what) {
  return err("could not unpack `" + name + "`: " + what + ": " + std::strerror(errno));
}

// O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder fail with ELOOP or ENOTDIR instead of
// being entered; interrupted opens are retried.
int open_dir_at(int parent, const std::string& name) {
  int fd;
  do fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Walks the first `count` of `parts` below `root` without following any link,
// creating missing folders (mode 0755, whatever the umask) when asked and
// listing those it created. Error: a component is a link or not a folder.
Result<UniqueFd> walk(int root, const std::vector<std::string>& parts, size_t count, bool create,
                      const std::string& name, TreeListing* listing) {
  UniqueFd cur(::dup(root));
  if (cur.get() < 0) return os_error(name, "dup");
  for (size_t i = 0; i < count; ++i) {
    bool made = false;
    if (create) {
      // EEXIST is accepted because a folder may already be there; whether it really is one is left
      // to the open below.
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) == 0)
        made = true;
      else if (errno != EEXIST)
        return os_error(name, "mkdir");
    }
    UniqueFd next(open_dir_at(cur.get(), parts[i]));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return refused(name, "it passes through a symbolic link or a file");
      return os_error(name, "open folder");
    }
    // Only folders made by this call get the explicit chmod, since mkdirat's mode is reduced by
    // the umask, and only they are listed; an existing folder keeps its mode and record.
    if (made) {
      if (::fchmod(next.get(), 0755) != 0) return os_error(name, "chmod");
      if (listing) (*listing)[joined(parts, i + 1)] = TreeEntry{TreeEntry::Kind::Folder, 0755, "", ""};
    }
    cur = std::move(next);
  }
  return cur;
}

// Makes room for a new entry: an earlier file or link of the same name is
// replaced, as tar does; a folder is kept only for a folder.
Status clear_slot(int dir, const std::string& leaf, bool for_dir, const std::string& name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW inspects a link itself, so a link to a folder counts as a file and is
  // removed rather than kept.
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_error(name, "stat");
  }
  if (S_ISDIR(st.st_mode)) {
    if (for_dir) return {};
    return refused(name, "it would replace a folder");
  }
  if (::unlinkat(dir, leaf.c_str(), 0) != 0) return os_error(name, "unlink");
  return {};
}

// Two lower-case digits per byte, high nibble first: 0xa3 becomes "a3", and a 32-byte digest gives
// 64 digits.
std::string hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Writes the entry's data to a new file and gives it its mode; the contents'
// SHA-256 goes to `sha256` when asked for.
Status write_file(archive* a, int dir, const std::string& leaf, mode_t mode, const std::string& name,
                  std::string* sha256) {
  int raw;
  // O_EXCL with O_NOFOLLOW refuses anything already at the name, which clear_slot has just
  // removed; the file stays 0600 until its data is in.
  do raw = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(name, "create");
  UniqueFd fd(raw);
  crypto_hash_sha256_state hash;
  if (sha256) crypto_hash_sha256_init(&hash);
  std::vector<char> buf(1 << 16);
  while (true) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return err("could not unpack `" + name + "`: " + archive_error_string(a));
    if (n == 0) break;
    // The hash is fed the data as read from the archive, before it is written out.
    if (sha256)
      crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(n));
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return os_error(name, "write");
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Set-id and sticky bits have no place in an unpacked update.
  if (::fchmod(fd.get(), mode & 0777) != 0) return os_error(name, "chmod");
  if (sha256) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    *sha256 = hex(digest, sizeof digest);
  }
  return {};
}

}  // namespace

// The checks see the whole name before the first component is dropped, so ".." is refused there
// too; "Tarnwick.app/Contents/x" gives {"Contents", "x"}, and a one-component name gives none.
Result<std::vector<std::string>> entry_components(const std::string& name) {
  if (name.empty()) return refused(name, "it has an empty path");
  if (name[0] == '/') return refused(name, "it has an absolute path");
  std::vector<std::string> parts;
  for (std::string_view part : path_components(name)) {
    if (part == "..") return refused(name, "it contains \"..\"");
    parts.emplace_back(part);
  }
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

Status extract_archive(const std::string& archive_path, const std::string& dest, TreeListing* listing) {
  // Cleared first, so that after an early error the listing holds only what was unpacked so far.
  if (listing) listing->clear();
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return err("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return err(std::string("could not read the update archive: ") + archive_error_string(a.get()));
  // The destination itself must not be a symbolic link; a relative `dest` is taken from the
  // current folder.
  UniqueFd root(open_dir_at(AT_FDCWD, dest));
  if (root.get() < 0) return err("could not open `" + dest + "`: " + std::strerror(errno));

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are accepted; only ARCHIVE_FAILED and ARCHIVE_FATAL, which sort below ARCHIVE_WARN,
    // end the unpacking.
    if (rc < ARCHIVE_WARN)
      return err(std::string("could not read the update archive: ") + archive_error_string(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return err("could not read the update archive: an entry has no readable name");
    std::string name(raw_name);
    auto parts = entry_components(name);
    if (!parts) return std::move(parts).take_error();
    if (parts->empty()) continue;  // the top-level folder itself
    const std::string leaf = parts->back();

    const std::string path = joined(*parts, parts->size());
    // Every component but the leaf is walked with creation, so folders the archive implies but
    // never holds appear with mode 0755 and are listed.
    auto parent = walk(root.get(), *parts, parts->size() - 1, true, name, listing);
    if (!parent) return std::move(parent).take_error();
    int dir = parent->get();
    mode_t mode = archive_entry_perm(entry);

    // A hard link names its target by archive path, which passes the same component rules and
    // first-component drop as an entry name.
    if (const char* hl = archive_entry_hardlink(entry)) {
      std::string target(hl);
      auto tparts = entry_components(target);
      if (!tparts) return refused(name, "its link target is outside the bundle");
      if (tparts->empty()) return refused(name, "its link target is outside the bundle");
      // The target's folders are walked without creating any, so a target below a link or in a
      // missing folder is refused.
      auto tdir = walk(root.get(), *tparts, tparts->size() - 1, false, name, nullptr);
      if (!tdir) return refused(name, "its link target is not inside the bundle");
      struct stat st {};
      if (::fstatat(tdir->get(), tparts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return refused(name, "its link target is not a file unpacked before it");
      // The link shares the target's contents and mode as unpacked, not as
      // they may be on disk by now.
      TreeEntry shared;
      // With a listing the target must be a file this archive put there; without one, any regular
      // file already at that path in `dest` is accepted.
      if (listing) {
        auto it = listing->find(joined(*tparts, tparts->size()));
        if (it == listing->end() || it->second.kind != TreeEntry::Kind::File)
          return refused(name, "its link target is not a file unpacked before it");
        shared = it->second;
      }
      if (auto s = clear_slot(dir, leaf, false, name); !s) return s;
      if (::linkat(tdir->get(), tparts->back().c_str(), dir, leaf.c_str(), 0) != 0) return os_error(name, "link");
      if (listing) (*listing)[path] = shared;
      continue;
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        // An existing folder is kept and only its mode changes, so an entry for an implied folder
        // replaces the 0755 it was created with.
        if (auto s = clear_slot(dir, leaf, true, name); !s) return s;
        if (::mkdirat(dir, leaf.c_str(), 0755) != 0 && errno != EEXIST) return os_error(name, "mkdir");
        UniqueFd d(open_dir_at(dir, leaf));
        if (d.get() < 0) return os_error(name, "open folder");
        // The owner must be able to fill the folder and later remove it.
        if (::fchmod(d.get(), (mode & 0777) | 0700) != 0) return os_error(name, "chmod");
        // Archive mode 0555, for example, becomes 0755 on disk and in the listing.
        if (listing) (*listing)[path] = TreeEntry{TreeEntry::Kind::Folder, (mode & 0777) | 0700, "", ""};
        break;
      }
      case AE_IFREG: {
        if (auto s = clear_slot(dir, leaf, false, name); !s) return s;
        std::string sha256;
        // The SHA-256 is computed only when a listing wants it.
        if (auto s = write_file(a.get(), dir, leaf, mode, name, listing ? &sha256 : nullptr); !s) return s;
        if (listing) (*listing)[path] = TreeEntry{TreeEntry::Kind::File, mode & 0777, std::move(sha256), ""};
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (!target) return refused(name, "its link has no target");
        if (auto s = clear_slot(dir, leaf, false, name); !s) return s;
        // The link text is stored as given, absolute or with ".."; it is not followed here, and
        // walk refuses any later entry that would pass through it.
        if (::symlinkat(target, dir, leaf.c_str()) != 0) return os_error(name, "symlink");
        if (listing) (*listing)[path] = TreeEntry{TreeEntry::Kind::Link, 0, "", target};
        break;
      }
      default:
        return refused(name, "devices, FIFOs and sockets are not allowed in an update");
    }
  }
  return {};
}

}  // namespace tw::update
