/*
 * Decides whether a release may be used here and puts a verified download in the staged launcher's
 * place. verify_hybrid_release judges the signature over the checksum list; the first valid one
 * writes a marker file, and from then on hybrid_required makes signatures compulsory and staged
 * files without a matching sidecar are removed. verify_and_stage_update checks the downloaded
 * program: its code signature and signer, then the version it reports, then the rename.
 * staging_lock guards the staged file and its records, and these functions differ in who takes it:
 * verify_hybrid_release locks it itself, the others leave that to the caller.
 */
#include "update/release_verify.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "sig/sig.h"
#include "update/release_check.hpp"

namespace orbel {
namespace {

// The published version V fits in 31 bits, so this form is never cut.
constexpr std::size_t kHexResultDigits = 8;

// The decoder hands out a buffer that has to be released with free, not delete.
struct FreeBytes {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The strict base64 form: canonical padding, nothing outside the alphabet
// (a NUL would end the C text early and hide what follows it).
std::optional<std::vector<std::uint8_t>> decode_strict(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The decoder wants zero-terminated text, which a string_view does not promise.
  const std::string copy(text);
  std::size_t size = 0;
  std::unique_ptr<std::uint8_t, FreeBytes> bytes(base64_decode_strict(copy.c_str(), &size));
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes.get(), bytes.get() + size);
}

std::string result_hex(std::uint32_t result) {
  // Eight digits hold any 32-bit value, plus one byte for the terminator: 0x1f becomes "0000001f".
  char text[kHexResultDigits + 1];
  std::snprintf(text, sizeof text, "%08x", result);
  return text;
}

std::string expected_publisher(const UpdateSettings& settings) {
  std::string_view trimmed = trim_whitespace(settings.expected_publisher);
  // A setting that is empty or just white space counts as not set.
  return std::string(trimmed.empty() ? kBuiltInPublisher : trimmed);
}

}  // namespace

// Not recursive: a thread that holds it must not call verify_hybrid_release, which may lock it
// again.
std::mutex& staging_lock() {
  static std::mutex lock;
  return lock;
}

// The version staged by this process, 0 when there is none. It is atomic because
// is_newer_than_ours reads it without staging_lock.
std::atomic<std::uint64_t>& staged_version() {
  static std::atomic<std::uint64_t> version{0};
  return version;
}

bool hybrid_required(const InstallLayout& layout) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(layout.launcher_release_hybrid(), ec);
  // The marker's existence is what counts, not its content. An error other than "not found", such
  // as a denied access, also counts as required, so an unreadable marker does not relax the rule.
  return !ec || !is_not_found_error(ec);
}

// Takes no lock itself; verify_hybrid_release calls it with staging_lock held.
void remove_unverified_staged_launcher(const InstallLayout& layout) {
  if (!hybrid_required(layout)) return;
  const std::filesystem::path staged = staged_launcher_path(layout);
  std::error_code ec;
  (void)std::filesystem::symlink_status(staged, ec);
  if (ec) return;
  const std::filesystem::path sidecar = staged.string() + ".hybrid";
  const auto recorded = read_file_bytes(sidecar);
  std::optional<std::string> digest = sha256_file_hex(staged);
  // A missing sidecar, an unreadable staged file and a differing digest all lead to removal; the
  // trim drops the newline that write_sidecar_line adds.
  if (recorded && digest && trim_whitespace(*recorded) == *digest) return;
  log_line("update: removing the staged launcher " + staged.string() +
           ": it wasn't staged from a release with a valid post-quantum signature");
  remove_path(staged);
  std::filesystem::remove(sidecar, ec);
  // Lets the same version be staged again: if 41 was removed, a later check finds 41 greater than
  // 0 and downloads it anew, this time with a sidecar if its signature is valid.
  staged_version().store(0);
}

// Returns 1 for a valid signature, 0 when no key is pinned or no signature is published, and -1
// when the release must not be used. A 0 for an unpublished signature says nothing about the
// requirement; accepted_signatures checks that.
int verify_hybrid_release(const InstallLayout& layout, const std::string& base_url, std::uint64_t version,
                          std::string_view sums, const UpdateSettings& settings) {
  const std::string signature_file(kSumsSignatureFile);
  if (settings.pinned_release_key.empty()) {
    if (!hybrid_required(layout)) return 0;
    log_line("update: this launcher pins no post-quantum release key, which every release must be checked with here now");
    return -1;
  }

  auto body = curl_get(base_url + "/" + signature_file, settings);
  if (!body) {
    // Only the server's own "not found" means that no signature was published;
    // a "404" in some other text (a host name, a proxy's page) does not.
    if (is_http_not_found(body.error())) return 0;
    log_line("update: " + signature_file + " couldn't be read");
    return -1;
  }

  const std::string refused = "update: " + signature_file + " does not verify against the pinned key";
  auto key = decode_strict(trim_whitespace(settings.pinned_release_key));
  auto signature = decode_strict(trim_whitespace(lossy_utf8(*body)));
  if (!key || !signature) {
    log_line(refused);
    return -1;
  }
  // The version goes in together with the list's raw bytes, so sums must be exactly what was
  // served, not text that has been through lossy_utf8.
  const int valid = verify_launcher_update(key->data(), key->size(), version,
                                           reinterpret_cast<const std::uint8_t*>(sums.data()), sums.size(),
                                           signature->data(), signature->size());
  if (valid != 1) {
    log_line(refused);
    return -1;
  }
  // The marker is there already, so neither the lock nor another write is needed.
  if (hybrid_required(layout)) return 1;

  std::lock_guard staging(staging_lock());
  if (!write_file_atomic(layout.launcher_release_hybrid(), kHybridMarkerText)) {
    log_line("update: could not record that releases need a post-quantum signature here; not updating");
    return -1;
  }
  // Must follow the marker's write, since this call returns at once while hybrid_required is still
  // false.
  remove_unverified_staged_launcher(layout);
  log_line("update: " + std::to_string(version) +
           " carries a valid post-quantum signature; releases without one are refused from now on");
  return 1;
}

// Makes publisher names comparable by dropping commas and periods, lowering case and folding white
// space: "Foo , Bar." becomes "foo bar". A space is added just after a non-space character, so
// leading white space leaves nothing and the two spaces around the comma become one.
std::string normalize_publisher(std::string_view name) {
  const std::string text = lossy_utf8(name);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);  // never 0 in a lossy text
    const std::string_view one(text.data() + i, len);
    const char32_t code_point = decode_utf8_sequence(text, i, len);
    i += len;
    if (platform::is_unicode_white_space(code_point)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (one != "," && one != ".") {
      out += platform::unicode_lower(one);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The caller holds staging_lock, deletes the download on an error, and on success must record the
// sidecar; until then a staged file counts as unverified wherever the marker exists.
std::expected<std::filesystem::path, std::string> verify_and_stage_update(const InstallLayout& layout,
                                                                          const std::filesystem::path& download,
                                                                          std::uint64_t version,
                                                                          const UpdateSettings& settings) {
  const std::optional<std::string> skip = update_variable(settings, "PELORA_LAUNCHER_UPDATE_SKIP_SIGNATURE");
  const std::optional<std::string> url = update_variable(settings, "PELORA_LAUNCHER_UPDATE_URL");
  // Skipping takes both variables: a URL that isn't blank and a skip value of exactly 1 after
  // trimming. The version probe below runs either way.
  const bool skipped = url && !trim_whitespace(*url).empty() && skip && trim_whitespace(*skip) == "1";
  const std::string publisher = expected_publisher(settings);
  if (skipped) {
    log_line("update: not checking the signature (PELORA_LAUNCHER_UPDATE_SKIP_SIGNATURE)");
  } else {
    const platform::CodeSignatureCheck check = code_signature_verifier(settings).verify(download);
    std::optional<std::string> failure;
    // Zero means that the signature verifies; the signer's name is compared just in that case.
    if (check.result != 0) {
      failure = "its signature does not verify (0x" + result_hex(check.result) + ")";
    } else if (check.signer.empty() || normalize_publisher(check.signer) != normalize_publisher(publisher)) {
      failure = "it is signed by \"" + check.signer + "\", not " + publisher;
    }
    if (failure) return std::unexpected(release_asset_name() + " " + *failure + "; discarded");
  }

  // Downloads arrive without the execute permission the probe needs.
  std::error_code ec;
  std::filesystem::permissions(download, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec,
                               ec);
  // Comes after the signature check because it runs the download. The mode set above is 0755; if
  // setting it failed and the file can't run, the probe gives -1, which matches no version and is
  // refused below.
  const std::int64_t probed = probe_launcher_version(download, settings);
  if (probed != static_cast<std::int64_t>(version)) {
    return std::unexpected("the download reports version " + std::to_string(probed) + ", not " +
                           std::to_string(version) + "; discarded");
  }
  log_line("update: verified " + std::to_string(version) + (skipped ? std::string() : ", signed by " + publisher));

  const std::filesystem::path staged = staged_launcher_path(layout);
  (void)platform::create_directories(staged.parent_path());
  if (auto moved = rename_with_retry(download, staged); !moved) {
    return std::unexpected("could not stage the update at " + staged.string() + ": " +
                           system_error_text(moved.error().code));
  }
  // The download was flushed when it was fetched; its new name survives a
  // crash once the folder is flushed too.
  platform::sync_directory(staged.parent_path());
  return staged;
}

}  // namespace orbel
