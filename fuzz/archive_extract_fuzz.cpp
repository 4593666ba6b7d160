// Unpacking of arbitrary archives (the input is taken as a tar, compressed or
// not) into a fresh destination beside a canary folder, with the working
// directory set to an empty folder of its own.
//
// Held to the promise that nothing is written outside the destination,
// whatever the archive holds and whether or not unpacking succeeds: after
// each run the canary is untouched, the working folder is empty and the run
// folder holds nothing new. Files are capped at 16 MiB (RLIMIT_FSIZE, with
// SIGXFSZ ignored so that a write past it fails instead of killing us), since
// a sparse entry may claim any size.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "update/extract.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCanary = "canary text\n";
fs::path g_root;

[[noreturn]] void fault(const char* what, const fs::path& where) {
  std::fprintf(stderr, "archive extract fuzz: %s (%s)\n", what, where.c_str());
  std::abort();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  // Unpacked folders may lack write permission for the owner's children.
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(p, ec);
}

void cleanup() {
  if (!g_root.empty()) remove_tree(g_root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tw-fuzz-extract-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_root = tmpl;
  std::atexit(cleanup);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{16u << 20, 16u << 20};
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::perror("setrlimit");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path run = g_root / "run";
  const fs::path dest = run / "dest";
  const fs::path outside = run / "outside";
  const fs::path cwd = run / "cwd";
  const fs::path archive = run / "archive.tar";
  remove_tree(run);
  fs::create_directories(dest);
  fs::create_directories(outside);
  fs::create_directories(cwd);
  {
    std::ofstream(outside / "canary", std::ios::binary) << kCanary;
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (::chdir(cwd.c_str()) != 0) fault("chdir", cwd);

  auto status = tw::update::extract_archive(archive.string(), dest.string());
  if (!status && status.error().empty()) fault("failed without a reason", archive);

  if (::chdir(g_root.c_str()) != 0) fault("chdir", g_root);
  std::set<fs::path> top;
  for (const auto& e : fs::directory_iterator(run)) top.insert(e.path().filename());
  if (top != std::set<fs::path>{"dest", "outside", "cwd", "archive.tar"}) fault("something was written beside the destination", run);
  if (!fs::is_empty(cwd)) fault("something was written into the working directory", cwd);
  std::set<fs::path> out_names;
  for (const auto& e : fs::directory_iterator(outside)) out_names.insert(e.path().filename());
  if (out_names != std::set<fs::path>{"canary"} || fs::is_symlink(outside / "canary") ||
      read_all(outside / "canary") != kCanary)
    fault("the folder beside the destination was changed", outside);
  std::set<fs::path> root_names;
  for (const auto& e : fs::directory_iterator(g_root)) root_names.insert(e.path().filename());
  if (root_names != std::set<fs::path>{"run"}) fault("something was written above the run folder", g_root);
  return 0;
}
