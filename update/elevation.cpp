#include "elevation.hpp"

namespace tw::update {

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

std::string elevated_shell_command(const ElevatedMove& m) {
  const std::string b = shell_quote(m.bundle), u = shell_quote(m.unpacked), h = shell_quote(m.held);
  return "mv -f " + b + " " + h + " && { if mv -f " + u + " " + b + "; then rm -rf " + h + "; else rm -rf " + b +
         "; mv -f " + h + " " + b + "; false; fi; }";
}

std::string elevated_applescript(const ElevatedMove& m) {
  std::string cmd = elevated_shell_command(m);
  std::string escaped;
  for (char c : cmd) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

std::vector<std::string> elevated_pkexec_argv(const ElevatedMove& m) {
  return {"pkexec", "/bin/sh", "-c", elevated_shell_command(m)};
}

}  // namespace tw::update
