// Prints the platform key under which a release of this build goes into the
// manifest. It is compiled with the same compiler target as the updater, so the
// release names exactly the key that the installed program's updater asks for
// first.
#include <cstdio>

#include "update/platform.hpp"

int main() {
  const tw::update::Platform p = tw::update::build_platform();
  const int n = std::printf("%s-%s-%s\n", p.os.c_str(), p.arch.c_str(), p.bundle_type.c_str());
  return n > 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
