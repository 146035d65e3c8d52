// A release key, a hybrid signature, a version and signed data from the
// input, in that order (each cut short when the input is). The update check
// and the general verifier agree on every input; the tree message is framed
// for any id, and the P-256 low-S rule holds after normalising.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sig/sig.h"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

// n of the P-256 group, big-endian.
constexpr std::uint8_t kP256Order[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

struct Cursor {
  const std::uint8_t* data;
  std::size_t left;
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, left);
    std::vector<std::uint8_t> part(data, data + n);
    data += n;
    left -= n;
    return part;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor input{data, size};
  const auto key = input.take(HYBRID_RELEASE_KEY_BYTES);
  const auto signature = input.take(HYBRID_RELEASE_SIGNATURE_BYTES);
  std::uint64_t version = 0;
  for (const std::uint8_t byte : input.take(8)) version = (version << 8) | byte;
  const auto signed_data = input.take(input.left);

  const int update = verify_launcher_update(key.data(), key.size(), version, signed_data.data(), signed_data.size(),
                                            signature.data(), signature.size());
  std::string payload = "pelora-launcher-update\n" + std::to_string(version) + "\n";
  payload.append(signed_data.begin(), signed_data.end());
  const int general = verify_hybrid_ed25519_mldsa65(key.data(), key.size(), "pelora-launcher-release",
                                                    reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                    payload.size(), signature.data(), signature.size());
  check(update == general && (update == 0 || update == 1));

  const std::string tree_id(signed_data.begin(), std::find(signed_data.begin(), signed_data.end(), 0));
  std::size_t message_len = 0;
  std::uint8_t* message = tree_signing_message(tree_id.c_str(), &message_len);
  check(message != nullptr && message_len > tree_id.size());
  std::free(message);

  // Only an S below the group order is a signature's S at all.
  if (signature.size() >= 64 && std::memcmp(signature.data() + 32, kP256Order, 32) < 0) {
    std::uint8_t p256[64];
    std::memcpy(p256, signature.data(), 64);
    const bool was_low = p256_sig_is_low_s(p256) == 1;
    p256_sig_normalize_low_s(p256);
    check(p256_sig_is_low_s(p256) == 1);
    check(!was_low || std::memcmp(p256, signature.data(), 64) == 0);
  }
  return 0;
}
