// The archive path policy on arbitrary entry names. Names reach it as C
// strings from libarchive, so the input is cut at its first NUL.
//
// Held to: an accepted name yields components that, joined under the
// destination, can only name something inside it (none empty, ".", ".." or
// holding a '/'); refusal is exactly for empty and absolute names and names
// with a ".." component; what is kept is the name's own components, in order,
// less the first (the bundle folder), so nothing is invented or reordered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "update/extract.hpp"

namespace {

[[noreturn]] void fault(const char* what, const std::string& name) {
  std::fprintf(stderr, "archive path fuzz: %s\nname: %s\n", what, name.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  std::vector<std::string> words;  // components as a reader splitting at '/' sees them
  bool dotdot = false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string w = name.substr(start, slash - start);
    dotdot = dotdot || w == "..";
    if (!w.empty() && w != ".") words.push_back(w);
    start = slash + 1;
  }
  const bool must_refuse = name.empty() || name[0] == '/' || dotdot;

  auto parts = tw::update::entry_components(name);
  if (parts.ok() == must_refuse) fault(must_refuse ? "an unsafe name was accepted" : "a safe name was refused", name);
  if (!parts) {
    if (parts.error().empty()) fault("refused without a reason", name);
    return 0;
  }
  for (const auto& p : *parts)
    if (p.empty() || p == "." || p == ".." || p.find('/') != std::string::npos)
      fault("a kept component could leave the destination", name);
  std::vector<std::string> want(words.empty() ? words.begin() : words.begin() + 1, words.end());
  if (*parts != want) fault("kept components are not the name's own less the first", name);
  return 0;
}
