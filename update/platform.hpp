// Which release this build asks for: operating system, architecture and
// bundle type, as the manifest's platform keys name them.
#pragma once

#include <string>

namespace tw::update {

struct Platform {
  std::string os;           // "darwin", "linux", "windows"
  std::string arch;         // "aarch64", "x86_64", ...
  std::string bundle_type;  // "app"
};

// This build's own values, from the compiler's target.
inline Platform build_platform() {
  Platform p;
#if defined(__APPLE__)
  p.os = "darwin";
#elif defined(_WIN32)
  p.os = "windows";
#elif defined(__linux__)
  p.os = "linux";
#else
  p.os = "unknown";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  p.arch = "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
  p.arch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  p.arch = "i686";
#elif defined(__arm__)
  p.arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  p.arch = "riscv64";
#else
  p.arch = "unknown";
#endif
  p.bundle_type = "app";
  return p;
}

}  // namespace tw::update
