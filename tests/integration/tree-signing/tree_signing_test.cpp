// The tree signer in real git repositories, through a host of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sig/sig.h"
#include "sig/tree_signing.h"
#include "supervise/checkout_signer.hpp"
#include "integration/tree-signing/test_host.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace orbel::test {
namespace {

using testing::read_file;

// Expected when the record names another install's keys and this one has no hybrid key. Tests
// compare it in full, so a change of wording fails them.
constexpr const char* kNoHybridKey =
    "Pelora's post-quantum signing key isn't available on this computer, so it can't sign this "
    "version.";

// Takes ownership of the signer's string. Null becomes a visible marker, so a refusal can be
// compared as text and isn't mistaken for an empty result.
std::string take(char* text) {
  std::string out = text ? text : "<null>";
  std::free(text);
  return out;
}

// A null result becomes an empty vector, so a note that doesn't decode shows up as a failed size
// check rather than a crash.
std::vector<std::uint8_t> decode(const std::string& text) {
  std::size_t len = 0;
  std::uint8_t* bytes = base64_decode(text.c_str(), &len);
  std::vector<std::uint8_t> out(bytes, bytes + (bytes ? len : 0));
  std::free(bytes);
  return out;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
  char* text = base64_encode(bytes.data(), bytes.size());
  std::string out = text;
  std::free(text);
  return out;
}

// The bytes that both halves of a hybrid note sign. Tests use them to check each half directly,
// apart from verify_commit_tree.
std::vector<std::uint8_t> tree_message(const std::string& tree) {
  std::size_t len = 0;
  std::uint8_t* bytes = tree_signing_message(tree.c_str(), &len);
  std::vector<std::uint8_t> out(bytes, bytes + len);
  std::free(bytes);
  return out;
}

// n - s for the P-256 group order n: the high-S twin of a signature.
void flip_s(std::uint8_t sig[64]) {
  static const std::uint8_t n[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  // Subtracts byte by byte from the last to the first, carrying a borrow. If the last byte of s is
  // 0x60, d is 0x51 - 0x60 = -15, which is stored as 0xF1 and borrows 1 from the next byte.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = n[i] - sig[32 + i] - borrow;
    sig[32 + i] = static_cast<std::uint8_t>(d & 0xFF);
    borrow = d < 0 ? 1 : 0;
  }
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test gets its own temporary folder with a fresh one-commit repository. The helpers call
// TestHost::git, which bypasses the callback table, so they work whatever the git knobs say and
// don't appear in git_calls.
class TreeSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    repo = make_repo(dir);
  }

  std::string head(TestHost& h) { return h.git({"rev-parse", "HEAD"}); }
  std::string tree_of(TestHost& h, const std::string& commit) {
    // The ^{tree} suffix makes git resolve the commit to the id of its tree, which is what gets
    // signed.
    return h.git({"rev-parse", commit + "^{tree}"});
  }
  std::string hybrid_note(TestHost& h, const std::string& commit) {
    return h.git({"notes", "--ref", "pelora-signed-hybrid", "show", commit});
  }
  // Writes the record by hand: the algorithm label, then the base64 keys. line_end follows both
  // lines, so a test can produce variants the signer wouldn't write itself; binary mode keeps
  // those bytes as given.
  void write_record(TestHost& h, const std::vector<std::uint8_t>& keys,
                    const std::string& line_end = "\n") {
    std::ofstream(h.record_path(), std::ios::binary)
        << "p256+mldsa44" << line_end << encode(keys) << line_end;
  }
  void put_hybrid_note(TestHost& h, const std::string& commit, const std::vector<std::uint8_t>& note) {
    // -f replaces a note that is already there, so one test can put several notes on the same
    // commit in turn.
    h.git({"-c", "user.name=T", "-c", "user.email=t@example.invalid", "notes", "--ref",
           "pelora-signed-hybrid", "add", "-f", "-m", encode(note), commit});
  }

  orbel::testing::TempFolder temp{"treesign"};
  std::filesystem::path dir;
  std::filesystem::path repo;
};

// Checks the notes with git, OpenSSL and the ML-DSA verifier before asking verify_commit_tree, so
// a mistake shared by signing and verifying wouldn't pass unseen.
TEST_F(TreeSigning, CleanHeadGetsBothNotesAndVerifies) {
  TestHost h(repo, 0);
  const TreeSigningHost host = h.host();
  const std::string commit = head(h);
  const std::string tree = tree_of(h, commit);

  EXPECT_EQ(take(sign_head_tree(&host, commit.c_str())), commit);
  // front() is evaluated only when the check fails, which is when the list has an entry.
  EXPECT_TRUE(h.errors.empty()) << h.errors.front();
  EXPECT_TRUE(contains(h.infos, "signing: signed " + commit.substr(0, 12) + " tree " +
                                    tree.substr(0, 12)));
  EXPECT_EQ(h.git({"notes", "--ref", "pelora-signed", "show", commit}), h.classical_note(tree));
  // Notes are made under the signer's own identity.
  EXPECT_EQ(h.git({"log", "-1", "--format=%an", "refs/notes/pelora-signed"}), "Pelora");

  const std::string first_note = hybrid_note(h, commit);
  const auto note = decode(first_note);
  // 64 bytes of P-256 signature followed by 2420 bytes of ML-DSA-44 signature. The two checks
  // below split the note at offset 64.
  ASSERT_EQ(note.size(), 2484u);
  const auto message = tree_message(tree);
  // P256Key::sign may return a high s, so the signer has to see to this itself.
  EXPECT_EQ(p256_sig_is_low_s(note.data()), 1);
  EXPECT_TRUE(h.p256.verify(message.data(), message.size(), note.data()));
  EXPECT_EQ(mldsa44_verify(h.mldsa_public_key().data(), message.data(), message.size(),
                           note.data() + 64),
            1);
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 1);
  // Without a record to start from, none is written.
  EXPECT_FALSE(std::filesystem::exists(h.record_path()));

  // Signing again replaces both notes (hedged signing makes a new hybrid note).
  EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
  EXPECT_NE(hybrid_note(h, commit), first_note);
  // The output is trimmed, so a list of one note has no newline left in it. A second note would
  // bring one.
  EXPECT_EQ(h.git({"notes", "--ref", "pelora-signed-hybrid", "list"}).find('\n'), std::string::npos);
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 1);
}

TEST_F(TreeSigning, HeadMustBeTheExpectedCommitInFull) {
  TestHost h(repo, 0);
  const TreeSigningHost host = h.host();
  const std::string commit = head(h);
  // A prefix that names the right commit is still refused: the expected id has to match HEAD in
  // full.
  EXPECT_EQ(take(sign_head_tree(&host, commit.substr(0, 12).c_str())), "<null>");
  ASSERT_EQ(h.errors.size(), 1u);
  // Both ids are cut to 12 characters for the message, so they read the same here although the
  // compared texts differ.
  EXPECT_EQ(h.errors[0], "HEAD is " + commit.substr(0, 12) + ", not " + commit.substr(0, 12) + ".");
}

// Each case dirties a repository of its own and then tries all three host kinds on it. They can
// share the checkout because a refused signing leaves it as it was.
TEST_F(TreeSigning, DirtyCheckoutsAreRefusedInEachHostsWording) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::string wording[3];  // host kinds 0, 1, 2
  };
  const auto modify = [](const std::filesystem::path& r, std::initializer_list<const char*> names) {
    for (const char* n : names) std::ofstream(r / n) << "changed\n";
  };
  // Kinds 0 and 1 name the first change and add "..." when there are more. Kind 2 lists up to
  // five, so seven changes end at e.txt with no mark. The double spaces come from git's status
  // lines, which start with a blank for an unstaged change; the first line has lost its blank.
  // Files in a new folder are named one by one, not as "new/".
  const std::vector<Case> cases = {
      {"one change", [&](const auto& r) { modify(r, {"a.txt"}); },
       {"The checkout has uncommitted changes: M a.txt.",
        "The checkout has uncommitted changes: M a.txt.",
        "The checkout has uncommitted changes: M a.txt."}},
      {"seven changes",
       [&](const auto& r) {
         modify(r, {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"});
       },
       {"The checkout has uncommitted changes: M a.txt, ...",
        "The checkout has uncommitted changes: M a.txt, ...",
        "The checkout has uncommitted changes: M a.txt,  M b.txt,  M c.txt,  M d.txt,  M e.txt."}},
      {"untracked files in a new folder",
       [](const auto& r) {
         std::filesystem::create_directories(r / "new");
         std::ofstream(r / "new" / "x") << "x";
         std::ofstream(r / "new" / "y") << "y";
       },
       {"The checkout has uncommitted changes: ?? new/x, ...",
        "The checkout has uncommitted changes: ?? new/x, ...",
        "The checkout has uncommitted changes: ?? new/x, ?? new/y."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path r = dir / c.name;
    std::filesystem::create_directories(r);
    const std::filesystem::path checkout = make_repo(r);
    c.change(checkout);
    for (std::uint32_t kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(kind);
      TestHost h(checkout, kind);
      const TreeSigningHost host = h.host();
      EXPECT_EQ(take(sign_head_tree(&host, nullptr)), "<null>");
      ASSERT_EQ(h.errors.size(), 1u);
      EXPECT_EQ(h.errors[0], c.wording[kind]);
      // The refusal has to come before any note is written.
      EXPECT_EQ(h.git({"notes", "--ref", "pelora-signed", "list"}), "");
    }
  }
}

TEST_F(TreeSigning, GitFailuresAreWordedWithTheExitCodeAtItsWidth) {
  struct Case {
    std::uint32_t kind;
    std::int64_t exit;
    std::string err;
    std::string wording;
  };
  // Kind 1 prints the exit code as an unsigned 32-bit number: -1 becomes 4294967295, and
  // 0x100000002 keeps its low 32 bits, which are 2. Kinds 0 and 2 print the codes given here
  // unchanged. When git left error text, the trimmed text takes the place of the exit code, as the
  // last case shows.
  const std::vector<Case> cases = {
      {0, -1, "", "git rev-parse failed: exit -1"},
      {2, 129, "", "git rev-parse failed: exit 129"},
      {1, -1, "", "git rev-parse failed: exit 4294967295"},
      {1, 0x100000002LL, "", "git rev-parse failed: exit 2"},
      {1, 128, "  fatal: not a git repository\n", "git rev-parse failed: fatal: not a git repository"},
  };
  for (const Case& c : cases) {
    TestHost h(repo, c.kind);
    // The faked call counts as a git that ran and exited, so this covers a different path from
    // git_can_run being false.
    h.fake_subcommand = "rev-parse";
    h.fake_exit = c.exit;
    h.fake_err = c.err;
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_head_tree(&host, nullptr)), "<null>");
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0], c.wording);
  }
}

TEST_F(TreeSigning, SignCommitRefusesWhatIsNoCommit) {
  // A text starting with a dash would be read by git as an option, so it is refused like a null or
  // empty one. The empty git_calls shows that this happens before git is asked.
  for (const char* commit : {static_cast<const char*>(nullptr), "", "-c", "--all"}) {
    TestHost h(repo, 0);
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_commit_tree(&host, commit)), "<null>");
    EXPECT_EQ(h.errors, std::vector<std::string>{"No commit to sign."});
    EXPECT_TRUE(h.git_calls.empty());
  }
  for (std::uint32_t kind = 0; kind < 3; ++kind) {
    TestHost h(repo, kind);
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_commit_tree(&host, "0123456789abcdef0123")), "<null>");
    EXPECT_EQ(h.errors, std::vector<std::string>{"0123456789ab is not a commit here."});
  }
  // git that cannot run: host kind 0 words it, the others leave it to the host.
  for (std::uint32_t kind = 0; kind < 3; ++kind) {
    TestHost h(repo, kind);
    h.git_can_run = false;
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_commit_tree(&host, "main")), "<null>");
    // The first line is logged by host_run_git itself; anything after it is the signer's own
    // wording.
    std::vector<std::string> expected = {"git: can't run"};
    if (kind == 0) expected.push_back("main is not a commit here.");
    EXPECT_EQ(h.errors, expected);
  }
}

TEST_F(TreeSigning, SignCommitSignsAheadOfTheMoveAndLeavesASignedCommitAlone) {
  TestHost h(repo, 1);
  const TreeSigningHost host = h.host();
  const std::string commit = head(h);
  const std::string tree = tree_of(h, commit);

  // A branch name is accepted, but what comes back is the full commit id it resolved to.
  EXPECT_EQ(take(sign_commit_tree(&host, "main")), commit);
  EXPECT_TRUE(contains(h.infos, "signing: signed " + commit.substr(0, 12) + " tree " +
                                    tree.substr(0, 12) + " ahead of the move onto it"));
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 1);

  // With this install's own record, an already signed commit gets no new note.
  write_record(h, h.record_keys());
  const std::string record = read_file(h.record_path());
  const std::string note = hybrid_note(h, commit);
  // Rewriting a note adds a commit to the notes ref, so an unchanged tip shows that nothing was
  // written, which comparing the note's text alone wouldn't prove.
  const std::string notes_tip = h.git({"rev-parse", "refs/notes/pelora-signed-hybrid"});
  // Cleared so that the check for empty infos below covers the second signing alone.
  h.infos.clear();
  EXPECT_EQ(take(sign_commit_tree(&host, commit.c_str())), commit);
  EXPECT_EQ(hybrid_note(h, commit), note);
  EXPECT_EQ(h.git({"rev-parse", "refs/notes/pelora-signed-hybrid"}), notes_tip);
  EXPECT_EQ(read_file(h.record_path()), record);
  EXPECT_TRUE(h.infos.empty());
}

TEST_F(TreeSigning, TheRecordDecidesWhichHybridNotesCount) {
  TestHost h(repo, 0);
  const TreeSigningHost host = h.host();
  const std::string commit = head(h);
  const std::string tree = tree_of(h, commit);
  const std::string replaced = "signing: this checkout's post-quantum record now names this install's key";

  // A record with CRLF line ends can't be read: nothing counts as signed...
  write_record(h, h.record_keys(), "\r\n");
  EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
  // ...until signing replaced it with this install's record.
  EXPECT_TRUE(contains(h.infos, replaced));
  EXPECT_EQ(read_file(h.record_path()), "p256+mldsa44\n" + encode(h.record_keys()) + "\n");
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 1);

  // Both notes are now in place and valid, so the 0 below can come only from the unreadable
  // record.
  write_record(h, h.record_keys(), "\r\n");
  h.infos.clear();
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 0);
  EXPECT_EQ(h.infos, std::vector<std::string>{
                         "signing: this checkout's post-quantum record (tree-signing-hybrid) can't "
                         "be read; nothing counts as signed until it can"});

  // Another install's record: without a hybrid key here, signing is refused.
  TestHost other(repo, 0);
  // The two hosts share the ML-DSA seed, so this record differs from h's own in the P-256 half
  // alone. That is enough to make it another install's.
  write_record(h, other.record_keys());
  const std::string others_record = read_file(h.record_path());
  // 1 is an install with a P-256 key but no ML-DSA seed, 0 one with no keys. Neither can make a
  // hybrid note, so both are refused and the other install's record must stay untouched.
  for (int keys : {1, 0}) {
    TestHost keyless(repo, 0);
    keyless.install_keys_result = keys;
    const TreeSigningHost keyless_host = keyless.host();
    EXPECT_EQ(take(sign_head_tree(&keyless_host, nullptr)), "<null>");
    EXPECT_EQ(keyless.errors, std::vector<std::string>{kNoHybridKey});
    EXPECT_EQ(read_file(h.record_path()), others_record);
  }
  // With one, the note is written and the record names this install.
  h.infos.clear();
  EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
  EXPECT_TRUE(contains(h.infos, replaced));
  EXPECT_EQ(read_file(h.record_path()), "p256+mldsa44\n" + encode(h.record_keys()) + "\n");

  // The install's own record stays as it is.
  write_record(h, h.record_keys(), "\n  ");
  const std::string own = read_file(h.record_path());
  h.infos.clear();
  EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
  EXPECT_FALSE(contains(h.infos, replaced));
  EXPECT_EQ(read_file(h.record_path()), own);
}

TEST_F(TreeSigning, WithoutARecordAMissingKeyKeepsTheClassicalNote) {
  const std::string commit = TestHost(repo).git({"rev-parse", "HEAD"});
  {
    TestHost h(repo, 0);
    // Has to be set before host(), which decides there whether to fill in the key callbacks.
    h.key_ops = false;
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
    // A host without key operations is told nothing about them.
    EXPECT_EQ(h.infos.size(), 1u);
  }
  {
    TestHost h(repo, 0);
    // Unlike the case above, the key callbacks exist and report that there is no key, so the
    // signer says why the hybrid note is left out.
    h.install_keys_result = 0;
    const TreeSigningHost host = h.host();
    EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
    EXPECT_TRUE(contains(h.infos, "signing: no hybrid key here; " + commit.substr(0, 12) +
                                      " keeps its classical note only"));
    // The classical note alone still counts without a record.
    const std::string tree = tree_of(h, commit);
    EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 1);
  }
  {
    // The hybrid note can't be written (no randomness): the classical note stays.
    TestHost h(repo, 2);
    // Replaces one callback in a copy of the table. The copy still carries h as user, so messages
    // land in h as before. The reason at the end of the expected message is h.last_error_text.
    const TreeSigningHost real = h.host();
    TreeSigningHost host = real;
    host.random = [](void*, std::uint8_t*) { return 0; };
    EXPECT_EQ(take(sign_head_tree(&host, nullptr)), commit);
    EXPECT_TRUE(contains(h.infos, "signing: the hybrid note for " + commit.substr(0, 12) +
                                      " wasn't written: the key store is locked"));
  }
}

TEST_F(TreeSigning, OnlyAnExactLowSHybridNoteUnderTheRecordsKeysVerifies) {
  TestHost h(repo, 0);
  const TreeSigningHost host = h.host();
  const std::string commit = head(h);
  const std::string tree = tree_of(h, commit);
  // With a record naming these keys, the classical note isn't enough, so the results below turn on
  // the hybrid note.
  write_record(h, h.record_keys());
  ASSERT_EQ(take(sign_head_tree(&host, nullptr)), commit);
  const auto good = decode(hybrid_note(h, commit));
  ASSERT_EQ(good.size(), 2484u);
  const auto message = tree_message(tree);

  auto high_s = good;
  flip_s(high_s.data());
  // The twin is a valid P-256 signature; only the low-S rule refuses it.
  ASSERT_TRUE(h.p256.verify(message.data(), message.size(), high_s.data()));
  auto short_note = good;
  short_note.pop_back();
  auto p256_bit = good;
  // Byte 5 lies in r, within the first 64 bytes; the next change, at offset 1064, falls in the
  // ML-DSA half. Each leaves the other half valid, so a verifier that checked just one half would
  // accept one of the two notes.
  p256_bit[5] ^= 0x01;
  auto mldsa_bit = good;
  mldsa_bit[64 + 1000] ^= 0x10;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> note;
    int expected;
  };
  // The unchanged note goes first through the same decode, encode and store steps, which shows
  // that the later refusals come from the altered bytes and not from the way notes are stored
  // here.
  for (const Case& c : std::vector<Case>{{"good", good, 1},
                                         {"high s", high_s, 0},
                                         {"2483 bytes", short_note, 0},
                                         {"bit in the P-256 half", p256_bit, 0},
                                         {"bit in the ML-DSA half", mldsa_bit, 0}}) {
    SCOPED_TRACE(c.name);
    put_hybrid_note(h, commit, c.note);
    EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), c.expected);
  }

  // A record that names another P-256 key beside the same ML-DSA key.
  put_hybrid_note(h, commit, good);
  TestHost other(repo, 0);
  auto keys = h.record_keys();
  const auto other_p256 = other.p256.public_key();
  // Overwrites the first 65 bytes and leaves the ML-DSA key alone, so the P-256 check is the one
  // that has to refuse the good note.
  std::copy(other_p256.begin(), other_p256.end(), keys.begin());
  write_record(h, keys);
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 0);
}

TEST_F(TreeSigning, HostKindOneCountsANotesLookupThatCannotRunAsAnError) {
  // Used to look up the ids; nothing is signed in this test.
  TestHost signer(repo, 0);
  const std::string commit = head(signer);
  const std::string tree = tree_of(signer, commit);
  for (bool key_ops : {true, false}) {
    for (std::uint32_t kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(kind);
      TestHost h(repo, kind);
      h.key_ops = key_ops;
      // Other git commands still run, so the signer gets past the record lookup and fails at
      // reading the notes.
      h.unrunnable_subcommand = "notes";
      const TreeSigningHost host = h.host();
      EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), kind == 1 ? -1 : 0);
    }
  }
  // Without git at all the record can't be found, so nothing counts as signed.
  TestHost h(repo, 1);
  // Kind 1 answered -1 above when the notes lookup failed; here the search for the record fails
  // first, and the answer is 0.
  h.git_can_run = false;
  const TreeSigningHost host = h.host();
  EXPECT_EQ(verify_commit_tree(&host, commit.c_str(), tree.c_str()), 0);
}

// --- The launcher's side ------------------------------------------------------

TEST_F(TreeSigning, SignCheckoutDispatchesAndWordsFailures) {
  TestHost h(repo, 0);
  CheckoutSigner signer;
  // h borrows the buffer that signer owns. Without this link the messages would reach h.errors but
  // not the text that sign_checkout returns.
  h.error_buffer = signer.errors.get();
  signer.host = h.host();
  const std::string commit = head(h);

  // No commit and false signs HEAD; a commit text and true, as in the next call, signs that commit
  // ahead of a move.
  auto signed_head = sign_checkout(signer, std::nullopt, false);
  ASSERT_TRUE(signed_head) << signed_head.error();
  EXPECT_EQ(*signed_head, commit);
  auto ahead = sign_checkout(signer, std::string("main"), true);
  ASSERT_TRUE(ahead) << ahead.error();
  EXPECT_EQ(*ahead, commit);

  // A commit text with an inner NUL is no commit: git is never asked.
  h.git_calls.clear();
  // The length of 10 is needed: built from the literal alone, the string would end at the NUL and
  // be "main", a commit that can be signed.
  auto inner_nul = sign_checkout(signer, std::string("main\0--all", 10), true);
  EXPECT_EQ(inner_nul, std::unexpected(std::string("No commit to sign.")));
  EXPECT_TRUE(h.git_calls.empty());

  // The buffer's bytes are decoded with replacement.
  auto odd = sign_checkout(signer, std::string("\xff\xfe"), true);
  EXPECT_EQ(odd, std::unexpected(std::string("\xef\xbf\xbd\xef\xbf\xbd is not a commit here.")));

  // A host callback that fails without a word: the failure is "signing
  // failed", never the text left over from the request before.
  h.classical_sign_fails = true;
  EXPECT_EQ(sign_checkout(signer, std::nullopt, false),
            std::unexpected(std::string("signing failed")));
}

}  // namespace
}  // namespace orbel::test
