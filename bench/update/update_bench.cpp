// The update steps next to the usual tools on the same files in the same run:
// verification vs minisign -V, extraction vs tar -xzf, each the median of
// several runs taken in pairs with the tool's. The download is
// download_bench's, which keeps the file server and each client in processes
// of their own. Data is made at start-up (about 2 s), never in CI.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/temp_path.hpp"
#include "base/tool.hpp"
#include "bench/report.hpp"
#include "bench/stats.hpp"
#include "bench/update/bench_support.hpp"
#include "update/extract.hpp"
#include "update/minisign.hpp"

namespace tw::update::bench {
namespace {

namespace fs = std::filesystem;
constexpr size_t kBlobBytes = 64u << 20;

struct Data {
  TempDir dir;
  std::string blob, archive, pub_b64, sig_b64, legacy_sig_b64;

  Data() {
    auto made = TempDir::create(system_temp_dir(), "tw-update-bench-");
    dir = std::move(made.value());
    blob = dir.path() + "/blob.bin";
    std::ofstream(blob, std::ios::binary) << noise(kBlobBytes);
    (void)run_tool({"minisign", "-G", "-W", "-f", "-p", dir.path() + "/k.pub", "-s", dir.path() + "/k.sec"});
    (void)run_tool({"minisign", "-S", "-s", dir.path() + "/k.sec", "-m", blob, "-x", blob + ".sig"});
    (void)run_tool({"minisign", "-S", "-l", "-s", dir.path() + "/k.sec", "-m", blob, "-x", blob + ".lsig"});
    pub_b64 = b64(slurp(dir.path() + "/k.pub"));
    sig_b64 = b64(slurp(blob + ".sig"));
    legacy_sig_b64 = b64(slurp(blob + ".lsig"));
    archive = dir.path() + "/release.tar.gz";
    write_release(archive, 1024, 64u << 10);
  }

  // One top folder with `files` files of `size` bytes each, gzip level 1.
  static void write_release(const std::string& path, int files, size_t size) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    std::string data = noise(size);
    for (int i = -1; i < files; ++i) {
      archive_entry* e = archive_entry_new();
      std::string name = i < 0 ? "Tarnwick.app" : "Tarnwick.app/Contents/d" + std::to_string(i % 16) + "/f" + std::to_string(i);
      if (i >= 0 && i < 16) {
        archive_entry* d = archive_entry_new();
        archive_entry_set_pathname(d, ("Tarnwick.app/Contents/d" + std::to_string(i)).c_str());
        archive_entry_set_filetype(d, AE_IFDIR);
        archive_entry_set_perm(d, 0755);
        archive_write_header(a, d);
        archive_entry_free(d);
      }
      archive_entry_set_pathname(e, name.c_str());
      if (i < 0) {
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        archive_write_header(a, e);
      } else {
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a, e);
        data[0] = static_cast<char>(i);
        archive_write_data(a, data.data(), data.size());
      }
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool failed = false;

// One timed run; a failed one is noted and the benchmark fails at the end.
double timed(const std::function<bool()>& step) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!step()) failed = true;
  return ms_since(t0);
}

// Unpacking into a fresh folder, made and removed outside the timing.
double timed_extract(const Data& d, const std::function<bool(const std::string& dest)>& step) {
  auto dest = TempDir::create(d.dir.path(), "x-");
  if (!dest) {
    failed = true;
    return 0;
  }
  return timed([&] { return step(dest->path()); });
}

struct Step {
  const char* key;
  const char* ours;
  const char* peer;
  int runs;
  std::function<double()> run_ours, run_peer;
};

}  // namespace
}  // namespace tw::update::bench

int main() {
  using namespace tw::update;         // NOLINT: benchmark program
  using namespace tw::update::bench;  // NOLINT
  using tw::decode_public_key;
  using tw::decode_signature;
  Data d;
  const std::string pub = d.dir.path() + "/k.pub";
  const auto verify_ours = [&](const std::string& sig) {
    return timed([&] {
      auto k = decode_public_key(d.pub_b64);
      auto s = decode_signature(sig);
      return k && s && verify_file(*k, *s, d.blob).ok();
    });
  };
  const auto verify_peer = [&](const std::string& sig_file) {
    return timed([&] {
      return run_measured({"minisign", "-V", "-q", "-p", pub, "-m", d.blob, "-x", sig_file}).status == 0;
    });
  };
  const std::vector<Step> steps = {
      {"update.verify", "signature check of 64 MiB", "minisign -V", 7, [&] { return verify_ours(d.sig_b64); },
       [&] { return verify_peer(d.blob + ".sig"); }},
      {"update.verify_legacy", "legacy signature check of 64 MiB", "minisign -V", 7,
       [&] { return verify_ours(d.legacy_sig_b64); }, [&] { return verify_peer(d.blob + ".lsig"); }},
      {"update.extract", "unpacking 64 MiB in 1024 files", "tar -xzf", 7,
       [&] { return timed_extract(d, [&](const std::string& to) { return extract_archive(d.archive, to).ok(); }); },
       [&] {
         return timed_extract(d, [&](const std::string& to) {
           return run_measured({"tar", "-xzf", d.archive, "-C", to}).status == 0;
         });
       }},
      // As an install unpacks: listing every entry with its contents' SHA-256
      // for the privileged step; the peer unpacks with tar and hashes with
      // sha256sum.
      {"update.extract_listed", "unpacking with the SHA-256 list", "tar -xzf, then sha256sum of every file", 7,
       [&] {
         return timed_extract(d, [&](const std::string& to) {
           TreeListing listing;
           return extract_archive(d.archive, to, &listing).ok();
         });
       },
       [&] {
         return timed_extract(d, [&](const std::string& to) {
           const char* script = "tar -xzf \"$1\" -C \"$2\" && find \"$2\" -type f -exec sha256sum {} + >/dev/null";
           return run_measured({"sh", "-c", script, "sh", d.archive, to}).status == 0;
         });
       }},
  };

  std::printf("%-36s %10s   %-40s %10s %8s\n", "step", "ours (ms)", "peer", "peer (ms)", "ratio");
  std::vector<std::pair<const Step*, tw::bench::Paired>> figures;
  for (const auto& step : steps) {
    step.run_ours();  // not counted: caches warm
    step.run_peer();
    const tw::bench::Paired f = tw::bench::run_in_pairs(step.runs, step.run_ours, step.run_peer);
    std::printf("%-36s %10.1f   %-40s %10.1f %8.2f\n", step.ours, f.ours, step.peer, f.peer, f.ratio);
    figures.emplace_back(&step, f);
  }
  std::printf("(medians of the runs, ours and the peer's in pairs; the ratio: the median of the pairs' ratios)\n");
  if (failed) {
    std::fprintf(stderr, "a step failed\n");
    return 1;
  }
  for (const auto& [step, f] : figures)
    tw::bench::report(step->key, step->ours, f.ours, step->peer, f.peer, "ms",
                      "median of " + std::to_string(f.runs) + " pairs", f.ratio);
  return 0;
}
