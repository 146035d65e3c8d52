/*
 * Answers each signature check with one fixed result, without looking at the file, through a
 * single verifier built on first use.
 */
#include "platform/code_signature.hpp"

namespace orbel::platform {
namespace {

class NoTrustProvider final : public CodeSignatureVerifier {
 public:
  CodeSignatureCheck verify(const std::filesystem::path&) const override { return {kNoSignatureResult, {}}; }
};

}  // namespace

const CodeSignatureVerifier& system_code_signature_verifier() {
  static const NoTrustProvider provider;
  return provider;
}

}  // namespace orbel::platform
