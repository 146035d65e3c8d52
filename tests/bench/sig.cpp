// Speed of the ML-DSA operations that the release check and the tree signer
// run: ML-DSA-65 verification (every release), ML-DSA-44 signing and
// verification (every signed checkout).
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_main.hpp"
#include "sig/mldsa_internal.h"
#include "sig/sig.h"
#include "support/hex.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using orbel::testing::from_hex;

// Key and signature are hybrid, with the Ed25519 part first: 32 bytes of the key and 64 of the
// signature, then the ML-DSA-65 part. The message is the whole signed frame, header included.
struct Release {
  Bytes key, message, signature;
};

// A release signed by an independent implementation (tests/fixtures/sig).
const Release& release() {
  // Read and decoded once, on the first call, which the benchmarks make before their timed loops.
  static const Release r = [] {
    std::ifstream in(std::string(ORBEL_SOURCE_DIR) + "/tests/fixtures/sig/noble_kat.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto doc = nlohmann::json::parse(ss.str());
    Release out;
    out.key = from_hex(doc["release_key"].get<std::string>());
    out.message = from_hex(doc["releases"][0]["message"].get<std::string>());
    out.signature = from_hex(doc["releases"][0]["signature"].get<std::string>());
    return out;
  }();
  return r;
}

// The bytes not listed are zero. A fixed seed gives the same ML-DSA-44 key pair on every run.
const uint8_t seed[MLDSA_SEED_BYTES] = {7, 1, 2, 3};
const uint8_t rnd[MLDSA_RND_BYTES] = {9, 8, 7};
// Three fields, each closed by a zero byte, then the payload: 21 + 13 + 21 = 55 bytes of header
// and 56 of payload. The zeros are appended as single chars because a literal converted to
// std::string would stop at an embedded one; for the same reason the length must come from size().
const std::string tree_message = std::string("pelora-hybrid-sig-v1") + '\0' + "p256+mldsa44" + '\0' +
                                 "pelora-launcher-tree" + '\0' + "pelora-tree-v1\n" +
                                 "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n";

const uint8_t* tree_bytes() { return reinterpret_cast<const uint8_t*>(tree_message.data()); }

void BM_mldsa65_verify(benchmark::State& state) {
  const Release& r = release();
  for (auto _ : state) {
    // Steps over the Ed25519 halves, 32 bytes of key and 64 of signature, to time ML-DSA-65 alone.
    int ok = mldsa65_verify(r.key.data() + 32, r.message.data(), r.message.size(), r.signature.data() + 64);
    if (ok != 1) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_mldsa65_verify)->Unit(benchmark::kMicrosecond);

void BM_mldsa44_verify(benchmark::State& state) {
  Bytes pk(MLDSA44_PUBLIC_KEY_BYTES), sig(MLDSA44_SIGNATURE_BYTES);
  mldsa44_public_key_from_seed(seed, pk.data());
  // Signed once, outside the timing, with the seed that made pk, so each verification must return
  // 1.
  mldsa44_sign(seed, rnd, tree_bytes(), tree_message.size(), sig.data());
  for (auto _ : state) {
    int ok = mldsa44_verify(pk.data(), tree_bytes(), tree_message.size(), sig.data());
    if (ok != 1) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_mldsa44_verify)->Unit(benchmark::kMicrosecond);

void BM_mldsa44_sign(benchmark::State& state) {
  Bytes sig(MLDSA44_SIGNATURE_BYTES);
  uint8_t r[MLDSA_RND_BYTES] = {};
  for (auto _ : state) {
    // ML-DSA signing retries until a candidate passes its bounds, and how often depends on rnd;
    // changing it averages over short and long signings. The byte wraps, so the values repeat
    // after 256 iterations.
    ++r[0];  // a fresh rnd each time, as the tree signer draws one
    benchmark::DoNotOptimize(mldsa44_sign(seed, r, tree_bytes(), tree_message.size(), sig.data()));
  }
}
BENCHMARK(BM_mldsa44_sign)->Unit(benchmark::kMicrosecond);

// The same three on the portable code, as CPUs without AVX2 run them.
template <void (*Bench)(benchmark::State&)>
void on_portable_code(benchmark::State& state) {
  // Set before Bench, so its untimed key and signature set-up runs on the portable code too. It is
  // switched back afterwards, or the benchmarks that follow would be measured on that code as
  // well.
  orbel::sig::force_portable_code(true);
  Bench(state);
  orbel::sig::force_portable_code(false);
}
BENCHMARK(on_portable_code<BM_mldsa65_verify>)->Name("BM_mldsa65_verify_portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(on_portable_code<BM_mldsa44_verify>)->Name("BM_mldsa44_verify_portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(on_portable_code<BM_mldsa44_sign>)->Name("BM_mldsa44_sign_portable")->Unit(benchmark::kMicrosecond);

void BM_hybrid_release_verify(benchmark::State& state) {
  const Release& r = release();
  // The verifier takes the context name and the bare payload, while the fixture holds the framed
  // message. The message must be at least 61 bytes long, or the unsigned subtraction below would
  // wrap.
  const uint8_t* payload = r.message.data() + 61;  // past the 61-byte release frame header
  const size_t payload_len = r.message.size() - 61;
  for (auto _ : state) {
    int ok = verify_hybrid_ed25519_mldsa65(r.key.data(), r.key.size(), "pelora-launcher-release", payload,
                                           payload_len, r.signature.data(), r.signature.size());
    if (ok != 1) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_hybrid_release_verify)->Unit(benchmark::kMicrosecond);

}  // namespace

// Nothing here starts a child process, so the plain runner is enough, without the job keeper's
// role.
int main(int argc, char** argv) { return orbel::bench::run_benchmarks(argc, argv); }
