// The whole check of a 100 MiB launcher release next to OpenSSL's digest of
// the same file:
//   VerifyRelease   the release check's own path: the signature file read
//                   through curl, the hybrid signature (Ed25519 + ML-DSA-65)
//                   over the checksum list, the asset's entry in the list and
//                   the asset's SHA-256 compared with it
//   CheckSignature  only the signature file read and the hybrid signature
//   HashAsset       only the asset's SHA-256 compared with its entry
//   OpensslDigest   `openssl dgst -sha256` of the asset
// The release is the large one of tests/fixtures/update/releases.json; its
// asset is written again into a temporary folder. Run the three alternated:
//   bench_release_verify --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/job_keeper_main.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "install/pinned_download.hpp"
#include "sig/sig.h"
#include "support/hex.hpp"
#include "update/release_check.hpp"
#include "update/release_verify.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orbel;
using Bytes = std::vector<std::uint8_t>;
using orbel::testing::from_hex;

std::string base64(const Bytes& bytes) {
  char* text = base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  std::free(text);
  return out;
}

struct Bench {
  fs::path folder;
  InstallLayout layout;
  UpdateSettings settings;
  std::uint64_t version = 0;
  std::string sums;
  fs::path asset;
  std::string base_url;

  Bench() {
    std::string pattern = (fs::temp_directory_path() / "orbel-bench-release-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    layout.root = folder / "root";
    fs::create_directories(layout.root);
    fs::create_directories(folder / "host");
    init_log(folder / "launcher.log", false);

    std::ifstream in(std::string(ORBEL_SOURCE_DIR) + "/tests/fixtures/update/releases.json");
    const auto doc = nlohmann::json::parse(in);
    const auto& large = doc["large_release"];
    version = std::stoull(large["version"].get<std::string>());
    sums = large["sums"].get<std::string>();

    // The release key: an Ed25519 half made here, the fixture's ML-DSA-65 half.
    if (sodium_init() < 0) std::abort();
    std::uint8_t seed[crypto_sign_SEEDBYTES] = {5, 4, 3};
    std::uint8_t ed_public[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t ed_secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(ed_public, ed_secret, seed);
    Bytes key(ed_public, ed_public + sizeof ed_public);
    const Bytes pq_key = from_hex(doc["mldsa65_public_key"].get<std::string>());
    key.insert(key.end(), pq_key.begin(), pq_key.end());
    const Bytes message = from_hex(large["message"].get<std::string>());
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), ed_secret);
    const Bytes pq_signature = from_hex(large["mldsa65_signature"].get<std::string>());
    signature.insert(signature.end(), pq_signature.begin(), pq_signature.end());
    std::ofstream(folder / "host" / std::string(kSumsSignatureFile)) << base64(signature) << "\n";

    const std::size_t size = large["asset_size"].get<std::size_t>();
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + (i >> 12)) & 0xff);
    asset = folder / "Pelora";
    std::ofstream(asset, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));

    settings.pinned_release_key = base64(key);
    settings.child_env = {"PATH=/usr/bin:/bin", "HOME=" + folder.string()};
    base_url = "file://" + (folder / "host").string();
  }
  ~Bench() {
    init_log({}, false);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void VerifyRelease(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const int signed_release = verify_hybrid_release(b.layout, b.base_url, b.version, b.sums, b.settings);
    const auto entry = find_sha256sums_entry(b.sums, release_asset_name());
    if (signed_release != 1 || !entry || !file_matches_sha256(b.asset, *entry)) {
      state.SkipWithError("the release did not verify");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(b.asset)));
}

void CheckSignature(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    if (verify_hybrid_release(b.layout, b.base_url, b.version, b.sums, b.settings) != 1) {
      state.SkipWithError("the signature did not verify");
      return;
    }
  }
}

void HashAsset(benchmark::State& state) {
  Bench& b = bench();
  const auto entry = find_sha256sums_entry(b.sums, release_asset_name());
  for (auto _ : state) {
    if (!entry || !file_matches_sha256(b.asset, *entry)) {
      state.SkipWithError("the digest did not match");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(b.asset)));
}

void OpensslDigest(benchmark::State& state) {
  Bench& b = bench();
  const std::string command = "openssl dgst -sha256 '" + b.asset.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(b.asset)));
}

BENCHMARK(VerifyRelease)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(CheckSignature)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(HashAsset)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(OpensslDigest)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return orbel::bench::run_benchmarks_as_job_maker(argc, argv); }
