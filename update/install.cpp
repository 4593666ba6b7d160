#include "update/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "update/extract.hpp"
#include "update/install_names.hpp"
#include "base/path_name.hpp"
#include "base/temp_path.hpp"
#include "base/unique_fd.hpp"

namespace tw::update {
namespace {

namespace fs = std::filesystem;

UniqueFd open_folder(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

int lock(int fd, int op) {
  int r;
  do r = ::flock(fd, op);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

// Marks one of this install's folders as in use for as long as the owner
// lives, so that another install's recovery passes it by. Best effort: a
// file system without flock gives no mark. The kernel drops the mark however
// this process ends, which is what makes a leftover recognisable.
class InUse {
 public:
  explicit InUse(const std::string& path) : fd_(open_folder(path)) {
    if (fd_.get() >= 0) (void)lock(fd_.get(), LOCK_SH);
  }

 private:
  UniqueFd fd_;
};

// An exclusive hold on a leftover while it is dealt with; `busy` when a live
// install still marks it as in use.
UniqueFd claim(const std::string& path, bool& busy) {
  UniqueFd fd = open_folder(path);
  busy = fd.get() >= 0 && lock(fd.get(), LOCK_EX | LOCK_NB) == EWOULDBLOCK;
  return fd;
}

bool real_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The privileged command has the same rule in sh (elevation.cpp).
bool complete(const std::string& bundle, const std::vector<std::string>& required) {
  if (!real_folder(bundle)) return false;
  for (const auto& r : required) {
    struct stat st {};
    if (::stat((bundle + "/" + r).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

// Deals with leftovers of installs cut off midway in `folder`: the bundle's
// parent, or the temporary folder, where only unpack folders can be ours.
// Whatever cannot be dealt with now stays for the next install; this one goes
// on regardless.
void recover(const std::string& folder, const std::string& bundle, bool beside, const InstallOptions& opts,
             FileOps& files) {
  const std::string name = base_name(bundle);
  std::vector<std::pair<std::string, InstallFolder>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto kind = install_folder_kind(it->path().filename().string(), name);
    if (kind == InstallFolder::Unpacked || (beside && kind != InstallFolder::None))
      found.emplace_back(it->path().string(), kind);
  }
  for (const auto& [path, kind] : found) {
    if (!real_folder(path)) continue;
    bool busy = false;
    UniqueFd claimed = claim(path, busy);
    if (busy) continue;
    if (kind == InstallFolder::Held) {
      const std::string held = path + "/" + name;
      if (real_folder(held) && !complete(bundle, opts.required_files)) {
        if (files.exists(bundle)) (void)files.remove_all(bundle);
        if (files.rename(held, bundle) != 0) continue;  // the folder keeps the only copy
      }
    }
    (void)files.remove_all(path);
  }
}

// The new bundle folder takes the old one's mode; when this process may
// (running as root), the whole new tree takes the old bundle's owner and group.
Status adopt(const std::string& unpacked, const struct stat& old) {
  auto failed = [](const char* what) {
    return err(std::string("could not give the new app the ") + what + " of the installed one: " +
               std::strerror(errno));
  };
  if (::geteuid() == 0) {
    if (::lchown(unpacked.c_str(), old.st_uid, old.st_gid) != 0) return failed("owner");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
      if (::lchown(it->path().c_str(), old.st_uid, old.st_gid) != 0) return failed("owner");
    }
    if (ec) {
      errno = ec.value();
      return failed("owner");
    }
  }
  if (::chmod(unpacked.c_str(), old.st_mode & 07777) != 0) return failed("mode");
  return {};
}

}  // namespace

Status install_archive(const std::string& archive_path, const std::string& bundle_path, const InstallOptions& opts) {
  FileOps& files = opts.files ? *opts.files : system_file_ops();
  std::string bundle = bundle_path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  if (bundle.size() < 2 || bundle[0] != '/') return err("the installed app's path is not absolute: `" + bundle + "`");
  const std::string parent = parent_folder(bundle), name = base_name(bundle);
  const std::string root = opts.temp_root.empty() ? system_temp_dir() : opts.temp_root;

  recover(parent, bundle, true, opts, files);
  if (root != parent) recover(root, bundle, false, opts, files);

  struct stat old {};
  if (::lstat(bundle.c_str(), &old) != 0)
    return err("could not move the installed app aside (" + bundle + "): " + std::strerror(errno));
  if (!S_ISDIR(old.st_mode)) return err("could not move the installed app aside (" + bundle + "): not a folder");

  int why = 0;
  bool beside = true;
  auto unpack = TempDir::create(parent, install_folder_prefix(name, InstallFolder::Unpacked), &why);
  if (!unpack && (why == EACCES || why == EPERM)) {
    beside = false;
    unpack = TempDir::create(root, install_folder_prefix(name, InstallFolder::Unpacked));
  }
  if (!unpack) return std::move(unpack).take_error();
  InUse unpack_in_use(unpack->path());
  TreeListing listing;
  if (auto s = extract_archive(archive_path, unpack->path(), &listing); !s) return s;

  if (beside) {
    auto hold = TempDir::create(parent, install_folder_prefix(name, InstallFolder::Held));
    if (!hold) return std::move(hold).take_error();
    InUse hold_in_use(hold->path());
    if (auto s = adopt(unpack->path(), old); !s) return s;
    const std::string held = hold->path() + "/" + name;
    int e = files.rename(bundle, held);
    if (e == 0) {
      if (files.exists(bundle)) (void)files.remove_all(bundle);
      int e2 = files.rename(unpack->path(), bundle);
      if (e2 != 0) {
        std::string failure = std::strerror(e2);
        if (files.exists(bundle)) (void)files.remove_all(bundle);
        if (int e3 = files.rename(held, bundle); e3 != 0) {
          // The old bundle must not be deleted with the holding folder; the
          // next install puts it back.
          hold->release();
          return err("could not move the new app into place (" + failure + ") nor put the old one back (" +
                     std::strerror(e3) + "); the previous version is at " + held);
        }
        return err("could not move the new app into place: " + failure);
      }
      unpack->release();  // it is the bundle now
      files.touch(bundle);
      return {};
    }
    if (e != EACCES && e != EPERM)
      return err("could not move the installed app aside (" + bundle + "): " + std::strerror(e));
    // The privileged step makes a root-owned holding folder of its own; this
    // one goes now. The unpack folder must stay removable by this user.
    (void)::chmod(unpack->path().c_str(), 0700);
  }

  if (!opts.elevator) return err("Failed to move the new app into place");
  ElevatedInstall m{bundle,     unpack->path(), std::move(listing), old.st_mode & 07777,
                    old.st_uid, old.st_gid,     opts.required_files};
  if (auto s = opts.elevator->run(m); !s) return err("Failed to move the new app into place");
  files.touch(bundle);
  return {};
}

}  // namespace tw::update
