// The tree signer. Every entry point is noexcept: an allocation failure
// inside (std::bad_alloc) ends the process, as the module's contract says.

#include "tree_signing.h"

#include <sodium.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sig.h"
#include "sig/checked_malloc.h"

namespace {

// Signs the git tree of a commit and checks such signatures, with the signatures kept as git notes
// on the commit. Signing adds a classical note first, then a hybrid note holding a P-256 and an
// ML-DSA-44 signature over one framed message, and last brings an existing key record up to date.
// Verification reads that record first, and its state (absent, valid, unreadable) decides which
// notes can count. Git, files, keys and messages are reached through the callbacks of
// TreeSigningHost, whose kind selects small differences in reporting and in how git failures are
// answered.
constexpr const char* kNotesRef = "pelora-signed";
constexpr const char* kHybridNotesRef = "pelora-signed-hybrid";
constexpr const char* kRecordFileName = "tree-signing-hybrid";
// First line of the record file; the second line is the base64 of the key bytes.
constexpr std::string_view kRecordHeader = "p256+mldsa44";
constexpr const char* kNoHybridKeyText =
    "Pelora's post-quantum signing key isn't available on this computer, so it can't sign this "
    "version.";

// Note-adding git calls run under one fixed local identity, so notes never
// depend on whatever identity the user configured (or failed to).
constexpr const char* kNoteIdentity[] = {
    "GIT_AUTHOR_NAME=Pelora",
    "GIT_AUTHOR_EMAIL=signing@orbel.invalid",
    "GIT_COMMITTER_NAME=Pelora",
    "GIT_COMMITTER_EMAIL=signing@orbel.invalid",
    nullptr,
};

constexpr size_t kP256Pub = TREE_SIGNING_P256_PUBLIC_KEY_BYTES;
constexpr size_t kP256Sig = TREE_SIGNING_P256_SIGNATURE_BYTES;
// The P-256 public key comes first and the ML-DSA-44 key starts at offset kP256Pub. Hybrid notes
// use the same order: 64 bytes of P-256 signature, then 2420 of ML-DSA-44, 2484 in all.
constexpr size_t kRecordKeys = TREE_SIGNING_RECORD_KEY_BYTES;
constexpr size_t kDirtyLinesShown = 5;

char* heap_text(std::string_view text) {
  char* out = static_cast<char*>(orbel::sig::checked_malloc(text.size() + 1));
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Formats in two passes: the first measures the text, the second writes it into a string of that
// size.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up the list it is given, so it works on a copy and leaves args for the
  // second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  // The size passed counts the terminator, which lands on the string's own closing NUL.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

[[gnu::format(printf, 2, 3)]] void say_info(const TreeSigningHost* host, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  host->info(host->user, text.c_str());
}

[[gnu::format(printf, 2, 3)]] void say_error(const TreeSigningHost* host, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  host->error(host->user, text.c_str());
}

// The first twelve bytes of a text for a message, cut back to a character
// boundary so a message never carries half a UTF-8 sequence.
std::string head12(std::string_view text) {
  constexpr size_t kShown = 12;
  if (text.size() <= kShown) return std::string(text);
  // text[end] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
  // split a character, so end moves back to that character's lead byte. A three-byte character at
  // offsets 10 to 12 moves end from 12 to 10, and ten bytes are shown.
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The result points into the caller's text, so that text must outlive it; a text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// These callbacks may be null, and hybrid work needs all four. Without them signing treats the
// install as having no hybrid key, and verification cannot accept a hybrid note.
bool has_key_ops(const TreeSigningHost* host) {
  return host->install_keys && host->p256_sign && host->p256_verify && host->random;
}

struct GitRun {
  int64_t exit_code = 0;
  std::string out;
  std::string err;
};

// Takes over a heap text from the host: copies it, frees it and clears the pointer. Null becomes
// an empty string.
std::string take_text(char*& text) {
  std::string out = text ? std::string(text) : std::string();
  std::free(text);
  text = nullptr;
  return out;
}

// False when git could not be run at all (the host reported why).
bool treesign_run_git(const TreeSigningHost* host, std::vector<const char*> args,
                      const char* const* env, GitRun& run) {
  // The argument array ends with a null pointer. args is taken by value, so the caller's list is
  // not changed.
  args.push_back(nullptr);
  TreeSigningGitResult result{};
  const int rc = host->run_git(host->user, args.data(), env, &result);
  // Both texts are taken before rc is looked at, so they are freed on the failure path too.
  run.out = take_text(result.out);
  run.err = take_text(result.err);
  run.exit_code = result.exit_code;
  return rc == 0;
}

void report_git_failure(const TreeSigningHost* host, const char* subcommand, const GitRun& run) {
  const std::string_view err = trim(run.err);
  if (!err.empty()) {
    say_error(host, "git %s failed: %.*s", subcommand, static_cast<int>(err.size()), err.data());
  } else if (host->kind == 1) {
    // Kind 1 shows the exit code as an unsigned 32-bit number, so -1 reads 4294967295; the other
    // kinds print it signed.
    say_error(host, "git %s failed: exit %lu",
              subcommand, static_cast<unsigned long>(static_cast<uint32_t>(run.exit_code)));
  } else {
    say_error(host, "git %s failed: exit %lld", subcommand, static_cast<long long>(run.exit_code));
  }
}

// git's trimmed standard output; false when git could not run or failed.
bool treesign_git_output(const TreeSigningHost* host, std::vector<const char*> args,
                         std::string& out) {
  GitRun run;
  // Read before args is moved from; the pointer itself stays good because it refers to the
  // caller's text, not to the vector.
  const char* subcommand = args.front();
  if (!treesign_run_git(host, std::move(args), nullptr, run)) return false;
  if (run.exit_code != 0) {
    report_git_failure(host, subcommand, run);
    return false;
  }
  out = std::string(trim(run.out));
  return true;
}

// A git call whose exit code must be zero; failures are reported.
bool git_succeeds(const TreeSigningHost* host, std::vector<const char*> args,
                  const char* const* env) {
  GitRun run;
  const char* subcommand = args.front();
  if (!treesign_run_git(host, std::move(args), env, run)) return false;
  if (run.exit_code != 0) {
    report_git_failure(host, subcommand, run);
    return false;
  }
  return true;
}

// -1 when git fails; otherwise the count of dirty paths, their lines in `lines`.
long list_dirty_paths(const TreeSigningHost* host, std::vector<std::string>& lines) {
  lines.clear();
  std::string out;
  if (host->kind == 1) {
    // A quick look first: most checkouts are clean, and listing every
    // untracked file of a big new folder is the slow part.
    if (!treesign_git_output(host, {"status", "--porcelain=v1", "--untracked-files=normal"}, out)) {
      return -1;
    }
    // An empty quick listing settles the matter. Otherwise the full listing below runs as well,
    // because the normal mode names a new folder as one entry instead of naming its files.
    if (out.empty()) return 0;
  }
  if (!treesign_git_output(host, {"status", "--porcelain=v1", "--untracked-files=all"}, out)) {
    return -1;
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) lines.emplace_back(line);
    // The output was trimmed, so its last line has no newline and ends the loop here.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return static_cast<long>(lines.size());
}

// Needs at least one line, since lines.front() is read without a check; sign_head_tree calls it
// only for a count above zero.
void report_dirty(const TreeSigningHost* host, const std::vector<std::string>& lines) {
  std::string shown;
  if (host->kind == 2) {
    for (size_t i = 0; i < lines.size() && i < kDirtyLinesShown; ++i) {
      if (i) shown += ", ";
      shown += lines[i];
    }
    say_error(host, "The checkout has uncommitted changes: %s.", shown.c_str());
  } else {
    say_error(host, "The checkout has uncommitted changes: %s%s", lines.front().c_str(),
              lines.size() == 1 ? "." : ", ...");
  }
}

// ---- The record file ------------------------------------------------------

enum class RecordState { kAbsent, kValid, kUnreadable };

// The keys mean something only in state kValid; otherwise they stay zero.
struct Record {
  RecordState state = RecordState::kAbsent;
  uint8_t keys[kRecordKeys] = {};
};

bool record_path(const TreeSigningHost* host, std::string& path) {
  std::string dir;
  // The common directory is shared by all linked worktrees of a repository, so they share one
  // record. The absolute form keeps the path independent of the directory git ran in.
  if (!treesign_git_output(host, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, dir) ||
      dir.empty()) {
    return false;
  }
  path = dir + host->path_separator + kRecordFileName;
  return true;
}

// Reports kAbsent only when the path is known and the host says no file is there. Any other
// failure gives kUnreadable, so a damaged record is not mistaken for a missing one, which would
// let a classical note count.
Record read_tree_key_record(const TreeSigningHost* host) {
  Record record;
  std::string path;
  if (!record_path(host, path)) {
    record.state = RecordState::kUnreadable;
    return record;
  }
  if (!host->file_exists(host->user, path.c_str())) return record;
  // Set ahead of the checks, so each early return below reports an unreadable record; only a full
  // decode changes it to kValid.
  record.state = RecordState::kUnreadable;
  size_t len = 0;
  uint8_t* bytes = host->read_file(host->user, path.c_str(), &len);
  if (bytes == nullptr) return record;
  const std::string text(reinterpret_cast<const char*>(bytes), len);
  std::free(bytes);

  std::string_view rest = text;
  // The length test comes first so that the index after the header is in range. The header has 12
  // characters and index 12 must be a newline, so a carriage return there makes the record
  // unreadable.
  if (rest.size() <= kRecordHeader.size() || rest.substr(0, kRecordHeader.size()) != kRecordHeader ||
      rest[kRecordHeader.size()] != '\n') {
    return record;
  }
  rest.remove_prefix(kRecordHeader.size() + 1);
  // Without a second newline the rest of the text is taken whole. The copy supplies the NUL that
  // base64_decode needs, and lines after this one are ignored.
  const std::string line(trim(rest.substr(0, rest.find('\n'))));
  size_t decoded_len = 0;
  uint8_t* decoded = base64_decode(line.c_str(), &decoded_len);
  if (decoded == nullptr) return record;
  if (decoded_len == kRecordKeys) {
    std::memcpy(record.keys, decoded, kRecordKeys);
    record.state = RecordState::kValid;
  }
  std::free(decoded);
  return record;
}

bool write_tree_key_record(const TreeSigningHost* host, const uint8_t keys[kRecordKeys]) {
  std::string path;
  if (!record_path(host, path)) return false;
  char* encoded = base64_encode(keys, kRecordKeys);
  std::string text = std::string(kRecordHeader) + "\n" + encoded + "\n";
  std::free(encoded);
  return host->write_file(host->user, path.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                          text.size()) == 0;
}

// ---- Notes ----------------------------------------------------------------

bool add_classical_note(const TreeSigningHost* host, const std::string& commit,
                        const std::string& tree) {
  char* note = host->classical_sign(host->user, tree.c_str());
  if (note == nullptr) return false;
  // With -f an existing note is replaced, so signing the same commit again does not fail. The note
  // text must stay allocated until git has run.
  const bool ok = git_succeeds(
      host, {"notes", "--ref", kNotesRef, "add", "-f", "-m", note, commit.c_str()}, kNoteIdentity);
  std::free(note);
  return ok;
}

// Owns the framed message for one tree id and frees it at the end of the scope. Copying is barred
// because two owners would free the same bytes. Users check bytes for null before reading.
struct Message {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  explicit Message(const std::string& tree) { bytes = tree_signing_message(tree.c_str(), &len); }
  ~Message() { std::free(bytes); }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// Keys of this install as the record would name them; the seed is wiped at once.
struct InstallKeys {
  // What install_keys returned. Above 0 is enough here to use the P-256 key; code that goes on to
  // use the seed asks for exactly 2.
  int got = 0;
  uint8_t p256[kP256Pub] = {};
};

InstallKeys install_public_keys(const TreeSigningHost* host) {
  InstallKeys keys;
  uint8_t seed[MLDSA_SEED_BYTES];
  keys.got = host->install_keys(host->user, keys.p256, seed);
  // Wiped whatever install_keys returned; sodium_memzero is used because a plain memset on a dying
  // buffer may be optimised away.
  sodium_memzero(seed, sizeof seed);
  return keys;
}

// 1 valid, 0 not, -1 when git could not be run (host kind 1 only).
int verify_hybrid_note(const TreeSigningHost* host, const std::string& commit,
                       const std::string& tree, const uint8_t record_keys[kRecordKeys]) {
  GitRun run;
  if (!treesign_run_git(host, {"notes", "--ref", kHybridNotesRef, "show", commit.c_str()}, nullptr,
                        run)) {
    return host->kind == 1 ? -1 : 0;
  }
  if (run.exit_code != 0) return 0;
  const std::string encoded(trim(run.out));
  size_t len = 0;
  uint8_t* note = base64_decode(encoded.c_str(), &len);
  InstallKeys mine;
  if (has_key_ops(host)) mine = install_public_keys(host);

  int valid = 0;
  // The exact length keeps the offset at kP256Sig in range, and the low-S rule refuses the second
  // form (r, n - s) of a valid signature. The host's p256_verify is given no key, so the record's
  // P-256 half must first equal this install's key. Both signatures must then hold over the same
  // message.
  if (note != nullptr && len == HYBRID_TREE_SIGNATURE_BYTES && mine.got > 0 &&
      p256_sig_is_low_s(note) && std::memcmp(record_keys, mine.p256, kP256Pub) == 0) {
    const Message message(tree);
    valid = message.bytes != nullptr &&
            host->p256_verify(host->user, message.bytes, message.len, note) == 1 &&
            mldsa44_verify(record_keys + kP256Pub, message.bytes, message.len, note + kP256Sig) == 1;
  }
  std::free(note);
  return valid;
}

bool sign_hybrid_note(const TreeSigningHost* host, const std::string& commit,
                      const std::string& tree, const uint8_t seed[MLDSA_SEED_BYTES]) {
  const Message message(tree);
  if (message.bytes == nullptr) return false;
  uint8_t note[HYBRID_TREE_SIGNATURE_BYTES];
  uint8_t rnd[MLDSA_RND_BYTES];
  bool ok = host->p256_sign(host->user, message.bytes, message.len, note) == 1 &&
            host->random(host->user, rnd) == 1;
  if (ok) {
    // Verification refuses a high S, so the signature is brought to the low form before it is
    // stored. This keeps it valid, as s and n - s both verify.
    p256_sig_normalize_low_s(note);
    ok = mldsa44_sign(seed, rnd, message.bytes, message.len, note + kP256Sig) == 1;
  }
  // Runs before the early return, so the signing randomness is cleared on success and failure
  // alike.
  sodium_memzero(rnd, sizeof rnd);
  if (!ok) return false;
  char* encoded = base64_encode(note, sizeof note);
  ok = git_succeeds(host, {"notes", "--ref", kHybridNotesRef, "add", "-f", "-m", encoded,
                           commit.c_str()},
                    kNoteIdentity);
  std::free(encoded);
  return ok;
}

// The hybrid policy, after the classical note was added.
bool write_hybrid_note(const TreeSigningHost* host, const std::string& commit,
                       const std::string& tree) {
  const Record record = read_tree_key_record(host);
  // Decides how strict the rest is: with a record present, even an unreadable one, a missing
  // hybrid note fails the signing. Without one the classical note is enough, and the function
  // returns true.
  const bool has_record = record.state != RecordState::kAbsent;

  uint8_t keys[kRecordKeys] = {};
  uint8_t seed[MLDSA_SEED_BYTES] = {};
  const int got = has_key_ops(host) ? host->install_keys(host->user, keys, seed) : 0;
  if (got != 2) {
    sodium_memzero(seed, sizeof seed);
    if (has_record) {
      say_error(host, "%s", kNoHybridKeyText);
      return false;
    }
    // A host with no key callback at all gets no message; one that has it but delivers no full key
    // pair is told.
    if (host->install_keys) {
      say_info(host, "signing: no hybrid key here; %s keeps its classical note only",
               head12(commit).c_str());
    }
    return true;
  }

  // install_keys filled the first kP256Pub bytes of keys; this fills the rest, giving the layout
  // of the record.
  const bool derived = mldsa44_public_key_from_seed(seed, keys + kP256Pub) == 1;
  const bool written = derived && sign_hybrid_note(host, commit, tree, seed);
  sodium_memzero(seed, sizeof seed);
  if (!written) {
    if (has_record) return false;
    const char* why = host->last_error ? host->last_error(host->user) : nullptr;
    say_info(host, "signing: the hybrid note for %s wasn't written: %s", head12(commit).c_str(),
             why ? why : "?");
    return true;
  }

  // The record is touched only after the note has been written. An absent record is in neither
  // case, so signing does not create one; a valid record with the same keys is left alone.
  const bool names_other_keys =
      record.state == RecordState::kUnreadable ||
      (record.state == RecordState::kValid && std::memcmp(record.keys, keys, kRecordKeys) != 0);
  if (names_other_keys) {
    if (!write_tree_key_record(host, keys)) return false;
    say_info(host, "signing: this checkout's post-quantum record now names this install's key");
  }
  return true;
}

int verify_commit_tree_impl(const TreeSigningHost* host, const std::string& commit,
                            const std::string& tree) {
  const Record record = read_tree_key_record(host);
  // With a valid record the hybrid note alone decides; a classical note cannot stand in for it.
  if (record.state == RecordState::kValid) return verify_hybrid_note(host, commit, tree, record.keys);
  if (record.state == RecordState::kUnreadable) {
    say_info(host,
             "signing: this checkout's post-quantum record (%s) can't be read; nothing counts as "
             "signed until it can",
             kRecordFileName);
    return 0;
  }

  if (has_key_ops(host)) {
    uint8_t keys[kRecordKeys] = {};
    uint8_t seed[MLDSA_SEED_BYTES] = {};
    const int got = host->install_keys(host->user, keys, seed);
    const bool derived = got == 2 && mldsa44_public_key_from_seed(seed, keys + kP256Pub) == 1;
    sodium_memzero(seed, sizeof seed);
    if (derived) {
      const int answer = verify_hybrid_note(host, commit, tree, keys);
      // A 0 means this install's hybrid note is missing or does not hold, and the classical note
      // below may still count. A -1 is passed on, since git could not be run.
      if (answer != 0) return answer;
    }
  }

  GitRun run;
  if (!treesign_run_git(host, {"notes", "--ref", kNotesRef, "show", commit.c_str()}, nullptr, run)) {
    return host->kind == 1 ? -1 : 0;
  }
  if (run.exit_code != 0) return 0;
  // Any answer but 1 counts as not signed, so a host error cannot pass as a valid signature.
  return host->classical_verify(host->user, tree.c_str(), run.out.c_str()) == 1 ? 1 : 0;
}

}  // namespace

// Reads HEAD once and uses that id for every later step. Returns it as a heap text, or null on
// failure; a failure in the hybrid step can leave the classical note already in place.
extern "C" char* sign_head_tree(const TreeSigningHost* host, const char* expected_commit) noexcept {
  std::string head;
  if (!treesign_git_output(host, {"rev-parse", "HEAD"}, head)) return nullptr;
  // Null or empty means no expectation. The comparison is of whole texts, so an abbreviated id
  // does not match.
  if (expected_commit != nullptr && *expected_commit != '\0' && head != expected_commit) {
    say_error(host, "HEAD is %s, not %s.", head12(head).c_str(), head12(expected_commit).c_str());
    return nullptr;
  }
  std::vector<std::string> dirty;
  const long count = list_dirty_paths(host, dirty);
  if (count < 0) return nullptr;
  if (count > 0) {
    report_dirty(host, dirty);
    return nullptr;
  }
  // The tree of the commit just read, not of HEAD again: a commit made in
  // between must never get this tree's signature.
  std::string tree;
  // Kept in a named string because the argument list holds only a pointer to it during the call.
  const std::string tree_arg = head + "^{tree}";
  if (!treesign_git_output(host, {"rev-parse", tree_arg.c_str()}, tree)) return nullptr;
  if (!add_classical_note(host, head, tree)) return nullptr;
  if (!write_hybrid_note(host, head, tree)) return nullptr;
  say_info(host, "signing: signed %s tree %s", head12(head).c_str(), head12(tree).c_str());
  return heap_text(head);
}

extern "C" char* sign_commit_tree(const TreeSigningHost* host, const char* commit) noexcept {
  // A leading dash would make git read the name as an option.
  if (commit == nullptr || *commit == '\0' || *commit == '-') {
    say_error(host, "No commit to sign.");
    return nullptr;
  }
  // The suffix makes git follow an annotated tag to its commit and refuse an object that leads to
  // none. With --quiet git stays silent on that, so the message is given below.
  const std::string wanted = std::string(commit) + "^{commit}";
  GitRun run;
  if (!treesign_run_git(host, {"rev-parse", "--verify", "--quiet", wanted.c_str()}, nullptr, run)) {
    if (host->kind == 0) say_error(host, "%s is not a commit here.", head12(commit).c_str());
    return nullptr;
  }
  const std::string id(trim(run.out));
  if (run.exit_code != 0 || id.empty()) {
    say_error(host, "%s is not a commit here.", head12(commit).c_str());
    return nullptr;
  }
  std::string tree;
  const std::string tree_arg = id + "^{tree}";
  if (!treesign_git_output(host, {"rev-parse", tree_arg.c_str()}, tree)) return nullptr;

  // Checked first, so a commit that already counts as signed does not get a new classical note.
  const int signed_already = verify_commit_tree_impl(host, id, tree);
  if (signed_already < 0) return nullptr;
  if (signed_already == 0) {
    if (!add_classical_note(host, id, tree) || !write_hybrid_note(host, id, tree)) return nullptr;
    say_info(host, "signing: signed %s tree %s ahead of the move onto it", head12(id).c_str(),
             head12(tree).c_str());
    return heap_text(id);
  }
  // With a record present, the check above could succeed only through the hybrid note, so nothing
  // is left to do. Without one, a classical note may have been enough, so the hybrid note is
  // written now where this install has the keys.
  if (read_tree_key_record(host).state != RecordState::kAbsent) return heap_text(id);
  if (!write_hybrid_note(host, id, tree)) return nullptr;
  return heap_text(id);
}

extern "C" int verify_commit_tree(const TreeSigningHost* host, const char* commit_id,
                                  const char* tree_id) noexcept {
  // Null ids give -1, the same answer as when git could not be run, and must stop here because
  // std::string cannot be built from null.
  if (commit_id == nullptr || tree_id == nullptr) return -1;
  return verify_commit_tree_impl(host, commit_id, tree_id);
}
