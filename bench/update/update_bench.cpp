// Throughput of the update steps next to the usual tools on the same files in
// the same run: verification vs minisign -V, extraction vs tar -xzf, each the
// median of several runs. The download is download_bench's, which keeps the
// file server and each client in processes of their own. Data is made at
// start-up (about 2 s), never in CI.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "extract.hpp"
#include "minisign.hpp"
#include "tool.hpp"
#include "temp_path.hpp"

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

Data& data() {
  static Data d;
  return d;
}

void verify_ours(benchmark::State& state, const std::string& sig) {
  for (auto _ : state) {
    auto k = decode_public_key(data().pub_b64);
    auto s = decode_signature(sig);
    if (!k || !s || !verify_file(*k, *s, data().blob)) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

void verify_peer(benchmark::State& state, const std::string& sig_file) {
  for (auto _ : state) {
    if (run_measured({"minisign", "-V", "-q", "-p", data().dir.path() + "/k.pub", "-m", data().blob, "-x", sig_file})
            .status != 0)
      state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

void BM_Verify_ours(benchmark::State& s) { verify_ours(s, data().sig_b64); }
void BM_Verify_peer(benchmark::State& s) { verify_peer(s, data().blob + ".sig"); }
void BM_VerifyLegacy_ours(benchmark::State& s) { verify_ours(s, data().legacy_sig_b64); }
void BM_VerifyLegacy_peer(benchmark::State& s) { verify_peer(s, data().blob + ".lsig"); }

void extract_bench(benchmark::State& state, bool ours) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = TempDir::create(data().dir.path(), "x-");
    state.ResumeTiming();
    bool ok = ours ? extract_archive(data().archive, dest->path()).ok()
                   : run_measured({"tar", "-xzf", data().archive, "-C", dest->path()}).status == 0;
    if (!ok) state.SkipWithError("extraction failed");
    state.PauseTiming();
    *dest = TempDir{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024 * (64 << 10)));
}
void BM_Extract_ours(benchmark::State& s) { extract_bench(s, true); }
void BM_Extract_peer(benchmark::State& s) { extract_bench(s, false); }

// As an install unpacks: listing every entry with its contents' SHA-256 for
// the privileged step; the peer unpacks with tar and hashes with sha256sum.
void listed_extract_bench(benchmark::State& state, bool ours) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = TempDir::create(data().dir.path(), "x-");
    TreeListing listing;
    state.ResumeTiming();
    bool ok = ours ? extract_archive(data().archive, dest->path(), &listing).ok()
                   : run_measured({"sh", "-c", "tar -xzf \"$1\" -C \"$2\" && find \"$2\" -type f -exec sha256sum {} + >/dev/null",
                                   "sh", data().archive, dest->path()})
                             .status == 0;
    if (!ok) state.SkipWithError("extraction failed");
    state.PauseTiming();
    *dest = TempDir{};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024 * (64 << 10)));
}
void BM_ExtractListed_ours(benchmark::State& s) { listed_extract_bench(s, true); }
void BM_ExtractListed_peer(benchmark::State& s) { listed_extract_bench(s, false); }

// Single iterations repeated, so each figure is the median of whole runs.
#define TW_STEP(fn, name, reps) \
  BENCHMARK(fn)->Name(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(reps) \
      ->ReportAggregatesOnly(true)
TW_STEP(BM_Verify_ours, "Verify/ours", 7);
TW_STEP(BM_Verify_peer, "Verify/peer", 7);
TW_STEP(BM_VerifyLegacy_ours, "VerifyLegacy/ours", 7);
TW_STEP(BM_VerifyLegacy_peer, "VerifyLegacy/peer", 7);
TW_STEP(BM_Extract_ours, "Extract/ours", 5);
TW_STEP(BM_Extract_peer, "Extract/peer", 5);
TW_STEP(BM_ExtractListed_ours, "ExtractListed/ours", 5);
TW_STEP(BM_ExtractListed_peer, "ExtractListed/peer", 5);

}  // namespace
}  // namespace tw::update::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tw::update::bench::RatioReporter reporter({
      {"Verify", {"update.verify", "signature check of 64 MiB", "minisign -V"}},
      {"VerifyLegacy", {"update.verify_legacy", "legacy signature check of 64 MiB", "minisign -V"}},
      {"Extract", {"update.extract", "unpacking 64 MiB in 1024 files", "tar -xzf"}},
      {"ExtractListed",
       {"update.extract_listed", "unpacking with the SHA-256 list", "tar -xzf, then sha256sum of every file"}},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
