#include "supervise/checkout_signer.hpp"

#include "base/utf8.hpp"
#include "core/text.hpp"

namespace orbel {

namespace {
constexpr std::string_view kSigningFailed = "signing failed";
}  // namespace

void SigningErrorBuffer::set(std::string_view text) {
  std::lock_guard lock(mutex_);
  bytes_.assign(text);
}

void SigningErrorBuffer::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
}

std::string SigningErrorBuffer::text() const {
  std::lock_guard lock(mutex_);
  const std::string_view bytes = bytes_;
  return lossy_utf8(bytes.substr(0, bytes.find('\0')));
}

std::expected<std::string, std::string> sign_checkout(
    CheckoutSigner& signer, const std::optional<std::string>& commit, bool ahead_of_move) {
  // A text with an inner NUL would reach git cut short, naming another
  // commit than the one asked for; it is treated as no commit at all.
  std::string commit_text;
  if (commit && commit->find('\0') == std::string::npos) commit_text = *commit;
  const char* commit_arg = commit ? commit_text.c_str() : nullptr;

  // An earlier request's error must never word this one's failure.
  signer.errors->clear();
  char* signed_id = ahead_of_move ? sign_commit_tree(&signer.host, commit_arg)
                                  : sign_head_tree(&signer.host, commit_arg);
  if (auto id = take_c_string(signed_id)) return std::move(*id);
  std::string why = signer.errors->text();
  if (why.empty()) why = kSigningFailed;
  return std::unexpected(std::move(why));
}

}  // namespace orbel
