// SHA-256 of a message fed in pieces (their sizes, empty ones included, and
// the compression path taken from the input) against OpenSSL's.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/sha256.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool portable = input.ConsumeBool() || !orbel::sha256_cpu_has_sha_extensions();
  std::vector<std::size_t> pieces;
  for (int i = input.ConsumeIntegralInRange<int>(0, 8); i > 0; --i) {
    pieces.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 300));
  }
  const std::vector<std::uint8_t> message = input.ConsumeRemainingBytes<std::uint8_t>();

  orbel::sha256_select_path(portable ? orbel::Sha256Path::kPortable : orbel::Sha256Path::kShaExtensions);
  orbel::Sha256 hash;
  std::span<const std::uint8_t> rest(message);
  for (const std::size_t piece : pieces) {
    // An empty piece may come as a span with no storage at all.
    if (piece == 0) {
      hash.update(std::span<const std::uint8_t>());
      continue;
    }
    const std::size_t n = std::min(piece, rest.size());
    hash.update(rest.first(n));
    rest = rest.subspan(n);
  }
  hash.update(rest);
  const orbel::Sha256Digest ours = hash.finish();
  orbel::sha256_select_path(orbel::Sha256Path::kAuto);

  std::uint8_t theirs[SHA256_DIGEST_LENGTH];
  SHA256(message.data(), message.size(), theirs);
  check(std::equal(ours.begin(), ours.end(), theirs));
  return 0;
}
