// SHA-256 of a 256 MiB file through sha256_file_hex, on both compression
// paths. Compare with: openssl dgst -sha256 <the same file>.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/sha256.hpp"

namespace {

constexpr std::size_t kFileBytes = 256u << 20;

const std::filesystem::path& bench_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "orbel-sha256-bench.bin";
    if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != kFileBytes) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937_64 rng(1);
      std::vector<std::uint64_t> chunk(1 << 17);
      for (std::size_t written = 0; written < kFileBytes; written += chunk.size() * 8) {
        for (auto& w : chunk) w = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
      }
    }
    std::printf("file: %s\n", p.c_str());
    return p;
  }();
  return path;
}

void run(benchmark::State& state, orbel::Sha256Path path) {
  const auto& file = bench_file();
  orbel::sha256_select_path(path);
  for (auto _ : state) benchmark::DoNotOptimize(orbel::sha256_file_hex(file));
  orbel::sha256_select_path(orbel::Sha256Path::kAuto);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256File_ShaExtensions(benchmark::State& state) {
  if (!orbel::sha256_cpu_has_sha_extensions()) {
    state.SkipWithError("no SHA extensions");
    return;
  }
  run(state, orbel::Sha256Path::kShaExtensions);
}
void BM_Sha256File_Portable(benchmark::State& state) { run(state, orbel::Sha256Path::kPortable); }

BENCHMARK(BM_Sha256File_ShaExtensions)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256File_Portable)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
