#pragma once
// The launcher's side of tree signing: the engine's "sign" and "sign-commit"
// requests go to the tree signer with a host that the signer's owner filled.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sig/tree_signing.h"

namespace orbel {

// The last error the host's error callback reported, shared between the
// callbacks and the request that reads it. Holds at least the empty text.
class SigningErrorBuffer {
 public:
  void set(std::string_view text);
  void clear();
  // The bytes before the first NUL, as UTF-8 with bad bytes replaced.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

struct CheckoutSigner {
  TreeSigningHost host{};
  // The public-key text the engine's environment publishes.
  std::string public_key_text;
  std::shared_ptr<SigningErrorBuffer> errors = std::make_shared<SigningErrorBuffer>();
};

// The signed commit id, or the text of why signing failed. `ahead_of_move`
// is set for "sign-commit" (sign that commit's tree before moving onto it)
// and clear for "sign" (sign the tree of a clean HEAD).
std::expected<std::string, std::string> sign_checkout(
    CheckoutSigner& signer, const std::optional<std::string>& commit, bool ahead_of_move);

}  // namespace orbel
