#pragma once
// The system's check of an executable's code signature and its publisher.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orbel::platform {

struct CodeSignatureCheck {
  // 0 when the signature verifies; otherwise the trust provider's result.
  std::uint32_t result = 0;
  // The signer's display name when it verified; may be empty.
  std::string signer;
};

// The trust provider's answer for a file with no signature at all.
inline constexpr std::uint32_t kNoSignatureResult = 0x800B0100;

class CodeSignatureVerifier {
 public:
  virtual ~CodeSignatureVerifier() = default;
  virtual CodeSignatureCheck verify(const std::filesystem::path& file) const = 0;
};

// The system's own check. This system has no code-signing trust provider, so
// it reports every file as unsigned.
const CodeSignatureVerifier& system_code_signature_verifier();

}  // namespace orbel::platform
