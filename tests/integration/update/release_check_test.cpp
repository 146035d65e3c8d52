/*
 * Runs the update check against releases published into a host folder and compares four things
 * with what is expected: the result code, the files left in the launcher's folder, the
 * process-wide staged version and the log text. CheckEnv adds the paths and a one-call check to
 * the fixture; gtest tests inherit it, while the table tests build a new one for each row. A test
 * first publishes and adjusts the settings, then checks, then reads files and log, because the
 * check takes its input from the host folder and the settings. Later tests call the signature step
 * directly or run the update loop on its own thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/trial_record.hpp"
#include "update/release_check.hpp"
#include "update/release_verify.hpp"
#include "update/update_thread.hpp"
#include "update_fixture.hpp"

namespace orbel::updatetest {
namespace {

// Not a gtest class itself, so a table test can create one as a plain local, and each row gets its
// own settings and log.
struct CheckEnv : UpdateFixture {
  fs::path staged() const { return staged_launcher_path(layout); }
  // The suffix goes on the string form, since the path operator / would put a separator in front
  // of it.
  fs::path sidecar() const { return staged().string() + ".hybrid"; }
  fs::path download() const { return layout.bin_dir() / ("." + release_asset_name() + ".update"); }
  UpdateCheckResult check() { return check_for_update(layout, base(), settings); }
};

class ReleaseCheck : public ::testing::Test, public CheckEnv {};

TEST_F(ReleaseCheck, AGoodReleaseIsStagedWithItsSidecarAndArmsThePostQuantumRule) {
  const Release& release = release_keys().release(8);
  publish(release);

  EXPECT_EQ(check(), UpdateCheckResult::kStaged);
  EXPECT_EQ(read_text(staged()), release.asset);
  // An empty digest result becomes "-", so an unreadable staged file fails the comparison instead
  // of reading an empty optional.
  EXPECT_EQ(read_text(sidecar()), sha256_file_hex(staged()).value_or("-") + "\n");
  // This is the marker whose presence makes a signature mandatory from now on; the refusal table
  // and SignatureRules show the other side of it.
  EXPECT_EQ(read_text(layout.launcher_release_hybrid()), "ed25519+mldsa65\n");
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_EQ(staged_version().load(), 8u);
  const std::string text = log();
  EXPECT_NE(text.find("update: 8 available (running 7)"), std::string::npos) << text;
  EXPECT_NE(text.find("update: 8 carries a valid post-quantum signature; releases without one are refused from now on"),
            std::string::npos);
  EXPECT_NE(text.find("update: verified 8, signed by Pelora Labs, Inc."), std::string::npos);
  EXPECT_NE(text.find("update: staged 8 at " + staged().string() + "; it takes over once Pelora is ready under it"),
            std::string::npos);

  // The same release again is current: through this process's record, and
  // through the staged launcher's own answer in a later process.
  EXPECT_EQ(check(), UpdateCheckResult::kNothingNew);
  // Zero is the value for nothing staged, so the next check can't answer from memory and has to
  // get the 8 from the staged file.
  staged_version().store(0);
  EXPECT_EQ(check(), UpdateCheckResult::kNothingNew);
  EXPECT_NE(log().find("update: 8 is current"), std::string::npos);

  // A newer release later replaces it; the marker is not written again.
  publish(release_keys().release(9));
  EXPECT_EQ(check(), UpdateCheckResult::kStaged);
  EXPECT_EQ(read_text(staged()), release_keys().release(9).asset);
  // Equal first and last positions mean at most one such line, and the check for the full message
  // above already found one.
  EXPECT_EQ(log().find("carries a valid") , log().rfind("carries a valid"));
}

// Every refusal leaves nothing staged and nothing downloaded, and says why.
TEST_F(ReleaseCheck, RefusedReleasesStageNothing) {
  const Release good = release_keys().release(8);
  // Works on a copy, so the good release stays intact for the other rows. Ed25519 signatures are
  // 64 bytes long and come first here: byte 10 falls in that half, and byte 64 + 1000 = 1064 falls
  // in the ML-DSA-65 half. Either half alone being wrong must refuse the release.
  const auto flip = [](Release r, std::size_t byte) {
    r.signature[byte] ^= 0x01;
    return r;
  };
  const auto unsigned_release = [](std::string asset) {
    Release r;
    r.version = 8;
    r.asset = std::move(asset);
    // The digest is computed from this very asset, so the checksum step passes and the row is
    // decided by a later step, such as the version probe. The line has the sha256sum layout:
    // digest, two spaces, name.
    r.sums = sha256_hex(r.asset) + "  " + release_asset_name() + "\n";
    return r;
  };
  // A launcher that pins no release key, so the host's signature is never
  // asked for, against a host that serves none.
  const auto publish_unsigned = [](CheckEnv& t, const Release& r) {
    t.settings.pinned_release_key.clear();
    t.publish(r);
    // Comes after the publishing, so that no signature is left whatever was put there; fs::remove
    // accepts a path that doesn't exist.
    fs::remove(t.host() / "SHA256SUMS.hybrid.sig");
  };
  // The arrange step receives the row's own environment and must change that one, not the
  // surrounding test. The logged text is searched for anywhere in the row's log, so it may be just
  // a part of a line.
  struct Case {
    const char* name;
    std::function<void(CheckEnv&)> arrange;
    UpdateCheckResult result;
    std::string logged;
  };
  const std::string bad_signature = "update: SHA256SUMS.hybrid.sig does not verify against the pinned key";
  const std::vector<Case> cases = {
      {"wrong digest",
       [&](CheckEnv& t) {
         t.publish(good);
         // The replacement script would still print 8, so the version probe couldn't tell it
         // apart; the refusal has to come from the digest.
         write_text(t.host() / release_asset_name(), "#!/bin/sh\necho 8 \n");
       },
       UpdateCheckResult::kFailed, "update: checksum mismatch for "},
      {"a bit flipped in the Ed25519 half", [&](CheckEnv& t) { t.publish(flip(good, 10)); },
       UpdateCheckResult::kFailed, bad_signature},
      {"a bit flipped in the ML-DSA-65 half", [&](CheckEnv& t) { t.publish(flip(good, 64 + 1000)); },
       UpdateCheckResult::kFailed, bad_signature},
      {"a signature for another version", [&](CheckEnv& t) { t.publish(good, 9); }, UpdateCheckResult::kFailed,
       bad_signature},
      {"a line break inside the signature's base64",
       [&](CheckEnv& t) {
         t.publish(good);
         std::string text = base64(good.signature);
         // The encoded bytes are still the right ones. The line break at position 100 alone makes
         // the text unacceptable, and it is reported like a wrong signature.
         text.insert(100, "\n");
         write_text(t.host() / "SHA256SUMS.hybrid.sig", text);
       },
       UpdateCheckResult::kFailed, bad_signature},
      {"no signature once the marker exists",
       [&](CheckEnv& t) {
         t.publish(good);
         fs::remove(t.host() / "SHA256SUMS.hybrid.sig");
         // Without the marker a signature that isn't there counts as "unsigned" and is let
         // through; with it the same release fails.
         write_text(t.layout.launcher_release_hybrid(), "ed25519+mldsa65\n");
       },
       UpdateCheckResult::kFailed,
       "update: 8 has no post-quantum signature, which every release must have here now"},
      {"a signature the host fails to serve",
       [&](CheckEnv& t) {
         t.publish(good);
         // A 500 must not be taken for a 404: only "not found" means unsigned, while a failed
         // fetch ends the check.
         write_text(t.host() / "SHA256SUMS.hybrid.sig.status", "500");
       },
       UpdateCheckResult::kFailed, "update: SHA256SUMS.hybrid.sig couldn't be read"},
      {"another publisher",
       [&](CheckEnv& t) {
         t.publish(good);
         // Differs from the expected signer just in how the last word is written, so the whole
         // text has to match.
         t.signatures.signer = "Pelora Labs, Incorporated";
       },
       UpdateCheckResult::kFailed,
       "update: Pelora it is signed by \"Pelora Labs, Incorporated\", not Pelora Labs, Inc.; discarded"},
      {"no code signature (the system's provider)",
       [&](CheckEnv& t) {
         t.publish(good);
         // A null provider does not skip the step: the expected log still reports a code signature
         // that doesn't verify.
         t.settings.code_signatures = nullptr;
       },
       UpdateCheckResult::kFailed, "update: Pelora its signature does not verify (0x800b0100); discarded"},
      {"an older version",
       [&](CheckEnv& t) {
         t.publish(good);
         // Running 9 against a published 8 counts as current, so a lower version is never staged
         // over a higher one.
         t.settings.running_version = 9;
         t.settings.pinned_release_key.clear();
       },
       UpdateCheckResult::kNothingNew, "update: 8 is current"},
      {"a version refused after its trial",
       [&](CheckEnv& t) {
         t.publish(good);
         // The refused number equals the published one, which holds back exactly this version; the
         // log says a newer one is awaited.
         write_trial_record(t.layout, TrialRecord{.candidate = 0, .attempts = 0, .refused = 8});
       },
       UpdateCheckResult::kNothingNew, "update: 8 failed its trial here; waiting for a newer launcher"},
      {"a download whose version probe hangs",
       [&](CheckEnv& t) {
         t.settings.probe_limit = std::chrono::milliseconds(300);
         // The exec turns the shell itself into the sleep, so ending the probed process leaves no
         // sleeping child behind. The 30 seconds far exceed the 300 ms limit, and a probe without
         // an answer counts as version -1.
         publish_unsigned(t, unsigned_release("#!/bin/sh\nexec sleep 30\n"));
       },
       UpdateCheckResult::kFailed, "update: the download reports version -1, not 8; discarded"},
      {"a download whose version probe prints without end",
       [&](CheckEnv& t) { publish_unsigned(t, unsigned_release("#!/bin/sh\nexec yes 8\n")); },
       UpdateCheckResult::kFailed, "update: the download reports version -1, not 8; discarded"},
      {"a download that reports another version",
       [&](CheckEnv& t) { publish_unsigned(t, unsigned_release("#!/bin/sh\necho 9\n")); },
       UpdateCheckResult::kFailed, "update: the download reports version 9, not 8; discarded"},
      {"the asset missing from the list",
       [&](CheckEnv& t) {
         Release r = unsigned_release("#!/bin/sh\necho 8\n");
         // The listed name begins with the asset's name but goes on, so a lookup by prefix would
         // wrongly find it.
         r.sums = sha256_hex(r.asset) + "  " + release_asset_name() + "-other\n";
         publish_unsigned(t, r);
       },
       UpdateCheckResult::kFailed, "update: " + release_asset_name() + " isn't in SHA256SUMS"},
      {"a checksum list with a NUL byte",
       [&](CheckEnv& t) {
         Release r = unsigned_release("#!/bin/sh\necho 8\n");
         // Built with an explicit length, because the literal "\0" passed as a C string would
         // insert nothing.
         r.sums.insert(0, std::string(1, '\0'));
         publish_unsigned(t, r);
       },
       UpdateCheckResult::kFailed, "update: SHA256SUMS holds a NUL byte; refused"},
      {"a version text with a leading zero",
       [&](CheckEnv& t) { write_text(t.host() / "VERSION", "08\n"); }, UpdateCheckResult::kFailed,
       "update: no published version (08)"},
      {"nothing published", [](CheckEnv&) {}, UpdateCheckResult::kFailed,
       "update: no published version (unreachable: curl: (22) The requested URL returned error: 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment per row keeps a marker, trial record or log line of one row from deciding
    // the next.
    CheckEnv t;
    c.arrange(t);
    EXPECT_EQ(t.check(), c.result);
    EXPECT_FALSE(fs::exists(t.staged()));
    EXPECT_FALSE(fs::exists(t.sidecar()));
    EXPECT_FALSE(fs::exists(t.download()));
    EXPECT_EQ(staged_version().load(), 0u);
    EXPECT_NE(t.log().find(c.logged), std::string::npos) << t.log();
  }
}

// Folders (trees, even) that stand at the names the download is written
// under do not stop the staging.
TEST_F(ReleaseCheck, AFolderAtTheDownloadsNameDoesNotStopTheStaging) {
  for (const std::string suffix : {"", ".download"}) {
    SCOPED_TRACE("at the download's name" + suffix);
    CheckEnv t;
    t.publish(release_keys().release(8));
    // Writing a file two levels down makes the name itself a folder with contents, which a plain
    // fs::remove can't delete. The staging has to clear the whole tree, at the final name and at
    // the ".download" one.
    write_text(t.download().string() + suffix + "/deep/file", "in the way");
    EXPECT_EQ(t.check(), UpdateCheckResult::kStaged) << t.log();
    EXPECT_EQ(read_text(t.staged()), release_keys().release(8).asset);
    EXPECT_FALSE(fs::exists(t.download()));
    EXPECT_FALSE(fs::exists(t.download().string() + ".download"));
  }
}

TEST_F(ReleaseCheck, TwoChecksAtOnceStageOnce) {
  publish(release_keys().release(8));
  UpdateCheckResult results[2];
  {
    // Both threads join at the end of the block, so the results are read after both checks are
    // done. Each thread writes its own array element.
    std::jthread a([&] { results[0] = check(); });
    std::jthread b([&] { results[1] = check(); });
  }
  // Either thread may win, so the pair is compared by its smaller and larger value; this relies on
  // kNothingNew being ordered before kStaged.
  EXPECT_EQ(std::min(results[0], results[1]), UpdateCheckResult::kNothingNew);
  EXPECT_EQ(std::max(results[0], results[1]), UpdateCheckResult::kStaged);
  const std::string text = log();
  EXPECT_EQ(text.find("update: staged 8"), text.rfind("update: staged 8"));
  EXPECT_EQ(read_text(staged()), release_keys().release(8).asset);
}

// Once a current release carries a valid signature, a staged launcher that no
// signature vouches for is removed.
TEST_F(ReleaseCheck, ACurrentSignedReleaseRemovesAnUnprovenStagedLauncher) {
  publish(release_keys().release(8));
  // Running and published version are both 8, so nothing is downloaded, yet the signature is still
  // verified and the marker written.
  settings.running_version = 8;
  write_text(staged(), "#!/bin/sh\necho 5\n");
  fs::permissions(staged(), fs::perms::owner_all);
  // The digest is the right one but in upper case. The sidecar has to match the form the staging
  // writes, so this one proves nothing; the next test stores the digest unchanged and keeps its
  // launcher.
  write_text(sidecar(), ascii_upper(sha256_file_hex(staged()).value_or("-")) + "\n");
  staged_version().store(5);

  EXPECT_EQ(check(), UpdateCheckResult::kNothingNew);
  EXPECT_EQ(read_text(layout.launcher_release_hybrid()), "ed25519+mldsa65\n");
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(sidecar()));
  // The record goes back to zero together with the file; a leftover 5 would name a launcher that
  // no longer exists.
  EXPECT_EQ(staged_version().load(), 0u);
  EXPECT_NE(log().find("update: removing the staged launcher " + staged().string() +
                       ": it wasn't staged from a release with a valid post-quantum signature"),
            std::string::npos);
}

TEST_F(ReleaseCheck, AStagedLauncherWithItsDigestStaysWhenTheMarkerIsWritten) {
  publish(release_keys().release(8));
  settings.running_version = 8;
  write_text(staged(), "#!/bin/sh\necho 5\n");
  write_sidecar_line(sidecar(), sha256_file_hex(staged()).value_or("-"));
  EXPECT_EQ(check(), UpdateCheckResult::kNothingNew);
  EXPECT_TRUE(fs::exists(staged()));
}

// The results are 1 for a valid signature, 0 for an acceptable unsigned release and -1 for a
// refusal. The order of the calls matters: the one that returns 1 writes the marker, and the last
// call depends on it.
TEST_F(ReleaseCheck, SignatureRules) {
  const Release& good = release_keys().release(8);
  publish(good);
  // No key pinned: unsigned without asking the host, until a marker exists.
  UpdateSettings unpinned = settings;
  unpinned.pinned_release_key.clear();
  // No server is expected at port 1, so a request would fail; getting 0 shows that none was
  // needed.
  EXPECT_EQ(verify_hybrid_release(layout, "https://127.0.0.1:1", 8, good.sums, unpinned), 0);
  // A 404 is "unsigned"; the text "404" elsewhere is not.
  fs::remove(host() / "SHA256SUMS.hybrid.sig");
  EXPECT_EQ(verify_hybrid_release(layout, base(), 8, good.sums, settings), 0);
  // The .invalid domain never resolves, so the fetch fails with an error that may quote the "404"
  // of the host name. That is a failed read, not an HTTP status.
  EXPECT_EQ(verify_hybrid_release(layout, "https://404.invalid", 8, good.sums, settings), -1);
  publish(good);
  // The list is verified as served: one changed byte of it fails.
  std::string changed = good.sums;
  changed[3] ^= 1;
  EXPECT_EQ(verify_hybrid_release(layout, base(), 8, changed, settings), -1);
  // The failures so far must not have written the marker; a single bad answer would otherwise lock
  // out unsigned releases.
  EXPECT_FALSE(hybrid_required(layout));
  EXPECT_EQ(verify_hybrid_release(layout, base(), 8, good.sums, settings), 1);
  EXPECT_TRUE(hybrid_required(layout));
  // The same host and settings gave 0 at the start of the test; the marker turns the answer into
  // -1.
  EXPECT_EQ(verify_hybrid_release(layout, "https://127.0.0.1:1", 8, good.sums, unpinned), -1);
  EXPECT_NE(log().find("update: this launcher pins no post-quantum release key, which every release must be "
                       "checked with here now"),
            std::string::npos);
}

}  // namespace
}  // namespace orbel::updatetest

namespace orbel::updatetest {
namespace {

// The loop checks at once without a delay, records each result, checks again
// when asked, and ends when its owner stops it.
TEST_F(ReleaseCheck, TheLoopChecksAndRecordsEachResult) {
  publish(release_keys().release(8));
  UpdateStatus status;
  {
    std::jthread loop([&](std::stop_token stop) { update_loop(stop, base(), layout, settings, status); });
    // Declared after the thread and so destroyed before it: the lock is free again when the
    // thread's destructor requests the stop and joins. The other way round, the loop could wait
    // for the lock while the join waits for the loop.
    std::unique_lock guard(status.lock);
    status.changed.wait(guard, [&] { return status.completed == 1; });
    EXPECT_EQ(status.first, UpdateCheckResult::kStaged);
    // Set under the lock, so the loop can't test the flag and fall asleep between the change and
    // the notification.
    status.check_now = true;
    guard.unlock();
    status.changed.notify_all();
    guard.lock();
    status.changed.wait(guard, [&] { return status.completed == 2; });
    // The first result stays as it was while the last one moves on; the second check finds 8
    // already staged.
    EXPECT_EQ(status.first, UpdateCheckResult::kStaged);
    EXPECT_EQ(status.last, UpdateCheckResult::kNothingNew);
  }
  EXPECT_NE(log().find("update: checking " + base()), std::string::npos);
}

}  // namespace
}  // namespace orbel::updatetest
