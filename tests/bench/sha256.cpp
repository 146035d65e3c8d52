// SHA-256 on both compression paths: a 256 MiB file through sha256_file_hex,
// and 16 KiB messages in memory. Compare with, alternated:
//   openssl dgst -sha256 FILE         against  bench_sha256 --hash FILE
//   openssl speed -evp sha256 -bytes 16384
// (`--hash FILE` prints the file's digest as sha256_file_hex makes it, so a
// whole process can be timed next to openssl's.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench/bench_main.hpp"
#include "core/sha256.hpp"

namespace {

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kMessageBytes = 16384;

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

void file(benchmark::State& state, orbel::Sha256Path path) {
  const auto& name = bench_file();
  orbel::sha256_select_path(path);
  for (auto _ : state) benchmark::DoNotOptimize(orbel::sha256_file_hex(name));
  orbel::sha256_select_path(orbel::Sha256Path::kAuto);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// A whole digest per message, as openssl speed counts it.
void memory(benchmark::State& state, orbel::Sha256Path path) {
  std::vector<std::uint8_t> message(kMessageBytes);
  std::mt19937 rng(2);
  for (auto& b : message) b = static_cast<std::uint8_t>(rng());
  orbel::sha256_select_path(path);
  for (auto _ : state) {
    orbel::Sha256 hash;
    hash.update(message);
    benchmark::DoNotOptimize(hash.finish());
  }
  orbel::sha256_select_path(orbel::Sha256Path::kAuto);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}

void BM_Sha256File_ShaExtensions(benchmark::State& state) { file(state, orbel::Sha256Path::kShaExtensions); }
void BM_Sha256File_Portable(benchmark::State& state) { file(state, orbel::Sha256Path::kPortable); }
void BM_Sha256Memory16K_ShaExtensions(benchmark::State& state) { memory(state, orbel::Sha256Path::kShaExtensions); }
void BM_Sha256Memory16K_Portable(benchmark::State& state) { memory(state, orbel::Sha256Path::kPortable); }

// The runs on the SHA extensions exist only where the processor has them;
// elsewhere there is nothing to measure, which is no error.
void register_benchmarks() {
  const bool extensions = orbel::sha256_cpu_has_sha_extensions();
  if (extensions) {
    benchmark::RegisterBenchmark("BM_Sha256File_ShaExtensions", BM_Sha256File_ShaExtensions)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
  }
  benchmark::RegisterBenchmark("BM_Sha256File_Portable", BM_Sha256File_Portable)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2);
  if (extensions) {
    benchmark::RegisterBenchmark("BM_Sha256Memory16K_ShaExtensions", BM_Sha256Memory16K_ShaExtensions)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(2);
  }
  benchmark::RegisterBenchmark("BM_Sha256Memory16K_Portable", BM_Sha256Memory16K_Portable)
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(2);
  if (!extensions) std::printf("no SHA extensions on this processor: only the portable path is measured\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
    const auto digest = orbel::sha256_file_hex(argv[2]);
    if (!digest) return 1;
    std::printf("%s  %s\n", digest->c_str(), argv[2]);
    return 0;
  }
  register_benchmarks();
  return orbel::bench::run_benchmarks(argc, argv);
}
