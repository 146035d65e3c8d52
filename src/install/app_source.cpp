/*
 * Finds the owner part of an application's git remote by asking a backend through a curl child
 * process and reading its JSON answer. A lookup tries the cache first, then the network, and the
 * remote in the answer is cut down to its owner by a parser with C linkage that writes into the
 * caller's buffer. Failed requests are not cached, so the next lookup asks again. Where no owner
 * comes out, a built-in one may stand in, for a published request to one particular backend.
 */
#include "install/app_source.hpp"

#include <cstring>

#include "core/json.hpp"
#include "core/log.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"

namespace {

// The suffix ".git" takes four bytes, so five asks for a name of at least one.
constexpr std::size_t kMinRepoNameBytes = 5;
constexpr std::size_t kMaxOwnerBytes = 95;
// Room for the longest accepted owner and its NUL, 96 bytes.
constexpr std::size_t kOwnerBuffer = 128;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool owner_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

extern "C" int git_remote_owner(const char* address, char* out, std::size_t size) noexcept {
  if (address == nullptr || out == nullptr || size == 0) return 0;
  out[0] = '\0';
  std::string_view text(address);
  text = text.substr(0, text.find_first_of("?#"));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);

  const std::size_t sep = text.find_last_of("/\\");
  if (sep == std::string_view::npos) return 0;
  const std::string_view repo = text.substr(sep + 1);
  if (repo.size() < kMinRepoNameBytes || !repo.ends_with(".git")) return 0;

  // Runs of separators count as one, so "acme//tool.git" still gives "acme". "/tool.git" leaves an
  // empty owner, which is refused below.
  std::size_t end = sep;
  while (end > 0 && is_separator(text[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(text[begin - 1])) --begin;
  const std::string_view owner = text.substr(begin, end - begin);
  if (owner.empty() || owner.size() + 1 > size) return 0;
  // Both dot names pass owner_char, yet as a path part they would mean a folder step, not a name.
  if (owner.size() > kMaxOwnerBytes || owner == "." || owner == "..") return 0;
  for (char c : owner) {
    if (!owner_char(c)) return 0;
  }
  std::memcpy(out, owner.data(), owner.size());
  out[owner.size()] = '\0';
  return 1;
}

namespace orbel {

std::optional<std::string> remote_owner(std::string_view address) {
  const std::string trimmed(trim_whitespace(address));
  // The parser takes a C string and would stop at an embedded NUL, judging only the front of the
  // address.
  if (trimmed.find('\0') != std::string::npos) return std::nullopt;
  char owner[kOwnerBuffer];
  if (git_remote_owner(trimmed.c_str(), owner, sizeof owner) != 1 || owner[0] == '\0') return std::nullopt;
  return std::string(owner);
}

// Gives a copy made under the lock, so a later add that moves the vector's storage can't affect
// the caller. With two entries for one base, the earlier wins.
std::optional<AppSourceCacheEntry> AppSourceCache::find(const std::string& base) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.base == base) return entry;
  }
  return std::nullopt;
}

void AppSourceCache::add(AppSourceCacheEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

AppSourceCache& process_app_source_cache() {
  static AppSourceCache cache;
  return cache;
}

namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> fallback_owner(const std::string& backend, const AppSourceRequest& request) {
  if (request.published == 1 && without_trailing_slashes(backend) == kProductionBackend) return "pelora-app-prod";
  return std::nullopt;
}

// The answer's manifest and remote, or the error text.
Result<AppSourceCacheEntry> ask(const std::string& base, const AppSourceRequest& request) {
  const std::string address = base + "/api/app-source/bootstrap";
  platform::ChildSpec spec;
  // With -f an HTTP error status becomes a non-zero exit, which the status check below catches;
  // -sS drops the progress meter but keeps the error text for the captured stderr. The whole
  // request is held to 10 seconds.
  spec.argv = {request.curl.string(), "-fsS", "--connect-timeout", "5", "--max-time", "10", "-X", "POST",
               "-H", "Content-Type: application/json", "--data", "{}", address};
  spec.env = platform::environment_entries();
  for (const std::string& entry : request.extra_env) {
    // The name keeps its '=', so replacing "A=1" drops "A=2" but leaves "AB=2".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(spec.env, [&](const std::string& e) { return e.starts_with(name); });
    spec.env.push_back(entry);
  }
  spec.err = {platform::ChildOutput::kCapture, {}};
  auto ran = platform::run_child(spec);
  if (!ran) return fail("curl could not run: " + system_error_text(ran.error().code), ran.error().code);
  if (ran->status.kind != ExitStatus::kExited || ran->status.code != 0) {
    return fail(address + ": " + std::string(trim_whitespace(lossy_utf8(ran->err))));
  }
  auto body = parse_json(ran->out);
  if (!body) return fail(address + " returned an unexpected body");
  const Json* manifest = nullptr;
  if (body->is_object()) {
    const auto pointer = Json::json_pointer("/channels/tesk/bundle/manifest");
    // The path is tested before at(), which throws when it is missing.
    if (body->contains(pointer)) manifest = &body->at(pointer);
  }
  const std::string manifest_text =
      manifest && manifest->is_string() ? std::string(trim_whitespace(manifest->get<std::string>())) : std::string();
  if (manifest_text.empty()) return fail(base + " offers no tesk app bundle");

  std::string remote;
  if (body->is_object()) {
    const auto pointer = Json::json_pointer("/upstream/remote");
    // The top-level "remote" is consulted only when the nested path is absent; a nested value that
    // is not a string leaves the remote empty.
    const Json* found = body->contains(pointer) ? &body->at(pointer)
                        : body->contains("remote") ? &body->at("remote")
                                                   : nullptr;
    if (found && found->is_string()) remote = found->get<std::string>();
  }
  // An answer with a manifest but no usable remote still makes an entry, without an owner, so the
  // backend is not asked again for it.
  return AppSourceCacheEntry{base, manifest_text, remote.empty() ? std::nullopt : remote_owner(remote)};
}

}  // namespace

std::optional<std::string> bootstrap_app_source(const std::string& backend, const AppSourceRequest& request) {
  AppSourceCache& cache = request.cache ? *request.cache : process_app_source_cache();
  // The cache key has no trailing slashes, so both spellings of an address share one entry.
  const std::string base = without_trailing_slashes(backend);
  if (auto cached = cache.find(base)) {
    return cached->owner ? cached->owner : fallback_owner(backend, request);
  }
  auto answered = ask(base, request);
  if (!answered) {
    log_line("launcher: the app source bootstrap didn't answer (" + answered.error().text + ")");
    return fallback_owner(backend, request);
  }
  // Copied out first, because the entry is moved into the cache on the next line.
  std::optional<std::string> owner = answered->owner;
  cache.add(std::move(*answered));
  return owner ? owner : fallback_owner(backend, request);
}

}  // namespace orbel
