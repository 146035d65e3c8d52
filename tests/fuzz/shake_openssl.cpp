// SHAKE256 of a message given in three parts (split where the input says)
// against OpenSSL's, for output lengths across the rate's edges.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sig/sig.h"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The rate is 136 bytes, so 700 reaches into a sixth squeezed block (5 * 136 = 680).
  const std::size_t out_len = input.ConsumeIntegralInRange<std::size_t>(0, 700);
  const std::size_t first = input.ConsumeIntegralInRange<std::size_t>(0, size);
  const std::size_t second = input.ConsumeIntegralInRange<std::size_t>(0, size);
  const std::vector<std::uint8_t> message = input.ConsumeRemainingBytes<std::uint8_t>();
  // The second length is cut to what the first leaves, so the third can't wrap below zero: 10
  // bytes with first 7 and second 9 split into 7, 3 and 0.
  const std::size_t a = std::min(first, message.size());
  const std::size_t b = std::min(second, message.size() - a);
  const std::uint8_t* m = message.data();

  // The byte past out_len shows a write that runs over, and keeps data() on real storage when
  // out_len is 0.
  std::vector<std::uint8_t> ours(out_len + 1, 0xA5);
  // An empty part goes in as null, whatever its place.
  shake256_3(ours.data(), out_len, a ? m : nullptr, a, b ? m + a : nullptr, b,
             message.size() - a - b ? m + a + b : nullptr, message.size() - a - b);
  check(ours[out_len] == 0xA5);

  std::vector<std::uint8_t> theirs(out_len + 1, 0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, m, message.size()) == 1);
  if (out_len > 0) check(EVP_DigestFinalXOF(ctx, theirs.data(), out_len) == 1);
  EVP_MD_CTX_free(ctx);
  check(std::memcmp(ours.data(), theirs.data(), out_len) == 0);
  return 0;
}
