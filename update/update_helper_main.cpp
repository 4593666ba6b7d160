// tarnwick-update-helper: the one program that an update of a system-wide
// installation runs as root, through pkexec, so that polkit asks for the
// action "org.tarnwick.app.update" (whose message names Tarnwick) rather
// than for a shell. It lives at a fixed path outside the application folder,
// which updates replace.
//
//   tarnwick-update-helper --install REQUEST
//
// REQUEST is the JSON of elevated_request.hpp. Whoever calls pkexec can write
// any request, so the helper decides on its own what it will touch: only a
// folder that holds a Tarnwick program (or whose cut-off install left one in
// a holding folder beside it), and the new folder gets that folder's mode and
// owner as the system reports them, never the request's. The copy, the check
// against the listing and the swap are elevated_shell_command's, run by
// /bin/sh with a fixed environment.
//
// Exit status: the command's; 2 for a bad call or request, with a line on
// standard error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update/elevated_request.hpp"
#include "update/install_names.hpp"
#include "base/path_name.hpp"

namespace {

using tw::update::ElevatedInstall;

int refuse(const std::string& why) {
  std::fprintf(stderr, "tarnwick-update-helper: %s\n", why.c_str());
  return 2;
}

bool plain_folder(const std::string& p, struct stat* st) {
  return ::lstat(p.c_str(), st) == 0 && S_ISDIR(st->st_mode);
}

bool holds_program(const std::string& folder) {
  struct stat st;
  return ::lstat((folder + "/tarnwick").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder whose mode and owner the new bundle takes: the bundle itself,
// else (after a cut-off install) the old bundle in a holding folder beside it.
bool installed_copy(const std::string& bundle, struct stat* st) {
  if (plain_folder(bundle, st)) return holds_program(bundle);
  const std::string parent = tw::parent_folder(bundle), name = tw::base_name(bundle);
  DIR* d = ::opendir(parent.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    if (tw::update::install_folder_kind(e->d_name, name) != tw::update::InstallFolder::Held) continue;
    const std::string held = (parent == "/" ? "" : parent) + "/" + e->d_name + "/" + name;
    if (plain_folder(held, st) && holds_program(held)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--install") != 0) return refuse("usage: tarnwick-update-helper --install REQUEST");
  if (::geteuid() != 0) return refuse("must run as root, through pkexec");
  auto request = tw::update::decode_elevated_request(argv[2]);
  if (!request) return refuse(request.error());
  ElevatedInstall m = std::move(*request);

  struct stat st;
  if (!installed_copy(m.bundle, &st)) return refuse("no Tarnwick installation at " + m.bundle);
  m.mode = st.st_mode & 07777;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  if (m.required.empty()) m.required = {"tarnwick"};

  const std::string command = tw::update::elevated_shell_command(m, tw::update::kLinuxSha256);
  const char* const args[] = {"sh", "-c", command.c_str(), nullptr};
  const char* const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};
  ::execve("/bin/sh", const_cast<char* const*>(args), const_cast<char* const*>(env));
  return refuse(std::string("cannot run /bin/sh: ") + std::strerror(errno));
}
