#include "update/elevation.hpp"

#include <charconv>

#include "base/path_name.hpp"
#include "update/elevated_request.hpp"
#include "update/install_names.hpp"

namespace tw::update {
namespace {

std::string octal(unsigned mode) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, mode & 07777u, 8);
  return std::string(buf, r.ptr);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The glob of a kind of our folders beside the bundle: the quoted prefix and
// six letters or digits, as install_folder_kind() recognises them.
std::string leftovers(const std::string& parent, const std::string& name, InstallFolder kind) {
  std::string glob = shell_quote(join(parent, install_folder_prefix(name, kind)));
  for (int i = 0; i < 6; ++i) glob += "[A-Za-z0-9]";
  return glob;
}

std::string fresh(const std::string& parent, const std::string& name, InstallFolder kind) {
  return "mktemp -d " + shell_quote(join(parent, install_folder_prefix(name, kind))) + "XXXXXX";
}

}  // namespace

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string elevated_shell_command(const ElevatedInstall& m, std::string_view sha256) {
  const std::string parent = parent_folder(m.bundle), name = base_name(m.bundle), qn = shell_quote(name);
  std::string c = "umask 077; B=" + shell_quote(m.bundle) + "; U=" + shell_quote(m.unpacked) + "; ";

  // A leftover holding folder of a cut-off install goes only once a complete
  // bundle is at the bundle's path; otherwise its bundle goes back there.
  c += "ok() { test -d \"$1\" && ! test -L \"$1\"";
  for (const auto& r : m.required) c += " && test -f \"$1\"/" + shell_quote(r);
  c += "; }; ";
  c += "for h in " + leftovers(parent, name, InstallFolder::Held) +
       "; do if test -d \"$h\" && ! test -L \"$h\"; then if ! ok \"$B\" && test -d \"$h\"/" + qn +
       " && ! test -L \"$h\"/" + qn + "; then rm -rf \"$B\"; mv -f \"$h\"/" + qn +
       " \"$B\" || continue; fi; rm -rf \"$h\"; fi; done; ";
  c += "for s in " + leftovers(parent, name, InstallFolder::Staged) +
       "; do if test -d \"$s\" && ! test -L \"$s\"; then rm -rf \"$s\"; fi; done; ";

  c += "S=$(" + fresh(parent, name, InstallFolder::Staged) + ") || exit 1; ";
  c += "H=$(" + fresh(parent, name, InstallFolder::Held) + ") || { rm -rf \"$S\"; exit 1; }; ";
  c += "N=\"$S/n\"; ";
  c += "f() { test -f \"$N/$1\" && ! test -L \"$N/$1\" && test \"$(" + std::string(sha256) +
       " < \"$N/$1\")\" = \"$2  -\" && chmod \"$3\" \"$N/$1\"; }; ";
  c += "d() { test -d \"$N/$1\" && ! test -L \"$N/$1\" && chmod \"$2\" \"$N/$1\"; }; ";
  c += "l() { test -L \"$N/$1\" && test \"$(readlink \"$N/$1\")\" = \"$2\"; }; ";
  // Every listed entry is there as listed, and the count (the folder itself
  // included; relative, so that only entry names can add lines) leaves no
  // room for anything else.
  c += "same() { test -d \"$N\" && ! test -L \"$N\"";
  for (const auto& [path, e] : m.listing) {
    const std::string p = shell_quote(path);
    switch (e.kind) {
      case TreeEntry::Kind::Folder: c += " && d " + p + " " + octal(e.mode); break;
      case TreeEntry::Kind::File: c += " && f " + p + " " + e.sha256 + " " + octal(e.mode); break;
      case TreeEntry::Kind::Link: c += " && l " + p + " " + shell_quote(e.target); break;
    }
  }
  c += " && test $(( $(cd \"$N\" && find . | wc -l) )) -eq " + std::to_string(m.listing.size() + 1) + "; }; ";

  c += "if cp -RP \"$U\" \"$N\" && chown -R -h " + std::to_string(m.uid) + ":" + std::to_string(m.gid) +
       " \"$N\" && same && chmod " + octal(m.mode) + " \"$N\" && mv -f \"$B\" \"$H\"/" + qn + "; then ";
  c += "if ! test -e \"$B\" && ! test -L \"$B\" && mv \"$N\" \"$B\"; then rm -rf \"$H\" \"$S\"; exit 0; fi; ";
  c += "rm -rf \"$B\"; mv -f \"$H\"/" + qn + " \"$B\"; fi; ";
  // A holding folder that could not be emptied keeps the only old bundle; the
  // next install puts it back.
  c += "rm -rf \"$S\"; rmdir \"$H\" 2>/dev/null; exit 1";
  return c;
}

std::string elevated_applescript(const ElevatedInstall& m) {
  std::string cmd = elevated_shell_command(m, kMacSha256);
  std::string escaped;
  for (char c : cmd) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

std::vector<std::string> elevated_pkexec_argv(const ElevatedInstall& m) {
  return {"pkexec", "/bin/sh", "-c", elevated_shell_command(m, kLinuxSha256)};
}

std::vector<std::string> elevated_helper_argv(const ElevatedInstall& m, const std::string& helper) {
  return {"pkexec", helper, "--install", encode_elevated_request(m)};
}

}  // namespace tw::update
