// ML-DSA on any input. The first byte picks the case:
//   0: ML-DSA-65 verification of a public key, a signature and a message;
//   1: ML-DSA-44 verification of the same;
//   2: ML-DSA-44 signing from a seed and randomness: the signature verifies,
//      and refuses once one of its bits (chosen by the input) is flipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sig/sig.h"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

struct Cursor {
  const std::uint8_t* data;
  std::size_t left;
  // Exactly n bytes: the input's next ones, zeros where it ran out.
  std::vector<std::uint8_t> take(std::size_t n) {
    std::vector<std::uint8_t> part(n, 0);
    const std::size_t have = std::min(n, left);
    std::copy(data, data + have, part.begin());
    data += have;
    left -= have;
    return part;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Cursor input{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0: {
      const auto key = input.take(MLDSA65_PUBLIC_KEY_BYTES);
      const auto signature = input.take(MLDSA65_SIGNATURE_BYTES);
      const auto message = input.take(input.left);
      const int valid = mldsa65_verify(key.data(), message.data(), message.size(), signature.data());
      check(valid == 0 || valid == 1);
      break;
    }
    case 1: {
      const auto key = input.take(MLDSA44_PUBLIC_KEY_BYTES);
      const auto signature = input.take(MLDSA44_SIGNATURE_BYTES);
      const auto message = input.take(input.left);
      const int valid = mldsa44_verify(key.data(), message.data(), message.size(), signature.data());
      check(valid == 0 || valid == 1);
      break;
    }
    default: {
      const auto seed = input.take(MLDSA_SEED_BYTES);
      const auto rnd = input.take(MLDSA_RND_BYTES);
      const auto flip = input.take(2);
      const auto message = input.take(input.left);
      std::vector<std::uint8_t> key(MLDSA44_PUBLIC_KEY_BYTES);
      check(mldsa44_public_key_from_seed(seed.data(), key.data()) == 1);
      std::vector<std::uint8_t> signature(MLDSA44_SIGNATURE_BYTES);
      check(mldsa44_sign(seed.data(), rnd.data(), message.data(), message.size(), signature.data()) == 1);
      check(mldsa44_verify(key.data(), message.data(), message.size(), signature.data()) == 1);
      const std::size_t bit = ((std::size_t{flip[0]} << 8) | flip[1]) % (signature.size() * 8);
      signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      check(mldsa44_verify(key.data(), message.data(), message.size(), signature.data()) == 0);
      break;
    }
  }
  return 0;
}
