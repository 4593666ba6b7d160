#include "install.hpp"

#include <cerrno>
#include <cstring>

#include "extract.hpp"
#include "temp_path.hpp"

namespace tw::update {
namespace {

std::string base_name(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Status install_archive(const std::string& archive_path, const std::string& bundle_path, const InstallOptions& opts) {
  FileOps& files = opts.files ? *opts.files : system_file_ops();
  const std::string root = opts.temp_root.empty() ? system_temp_dir() : opts.temp_root;
  std::string bundle = bundle_path;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();

  auto unpack = TempDir::create(root, "tarnwick-update-new-");
  if (!unpack) return std::move(unpack).take_error();
  auto hold = TempDir::create(root, "tarnwick-update-old-");
  if (!hold) return std::move(hold).take_error();

  if (auto s = extract_archive(archive_path, unpack->path()); !s) return s;

  const std::string held = hold->path() + "/" + base_name(bundle);
  int e = files.rename(bundle, held);
  if (e == EACCES || e == EPERM) {
    if (!opts.elevator) return err("Failed to move the new app into place");
    if (auto s = opts.elevator->run(ElevatedMove{bundle, unpack->path(), held}); !s)
      return err("Failed to move the new app into place");
  } else if (e != 0) {
    return err("could not move the installed app aside (" + bundle + "): " + std::strerror(e));
  } else {
    if (files.exists(bundle)) (void)files.remove_all(bundle);
    int e2 = files.rename(unpack->path(), bundle);
    if (e2 != 0) {
      std::string why = std::strerror(e2);
      if (files.exists(bundle)) (void)files.remove_all(bundle);
      if (int e3 = files.rename(held, bundle); e3 != 0) {
        // The old bundle must not be deleted with the holding folder.
        hold->release();
        return err("could not move the new app into place (" + why + ") nor put the old one back (" +
                   std::strerror(e3) + "); the previous version is at " + held);
      }
      return err("could not move the new app into place: " + why);
    }
  }
  files.touch(bundle);
  return {};
}

}  // namespace tw::update
