/*
 * Exercises ensure_bun, ensure_engine and placed_runtime_files against real archives from the
 * build tree, fetched from local paths instead of a network. The fixture writes a small source
 * tree and a pins document into it; a test places a runtime, then edits the pins or damages the
 * placed files and calls again. The outcome is judged by the returned path or exact error text, by
 * what lies in the runtimes folder, and by the log: an unchanged log is how a reuse is told from a
 * fresh download.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "install/runtimes.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

// The macros have to expand to string literals, since they are joined to the rest by adjacency.
// kBun must be the same executable as the one packed in kBunZip: the member pin is taken from kBun
// but checked against what comes out of the archive.
const fs::path kBunZip = ORBEL_BINARY_DIR "/payload/bun-linux-x64.zip";
const fs::path kEngineZip = ORBEL_BINARY_DIR "/payload/pelora-engine-linux-x64.zip";
const fs::path kBun = ORBEL_SOURCE_DIR "/build/tools/bun";

// Gives the raw output, line end included, so callers trim it. A child that fails to start or
// exits non-zero yields a fixed text, which makes a version comparison fail readably.
std::string run_version(const fs::path& exe) {
  platform::ChildSpec spec;
  spec.argv = {exe.string(), "--version"};
  spec.env = {"PATH=/usr/bin:/bin"};
  auto ran = platform::run_child(spec);
  return ran && ran->status.code == 0 ? ran->out : "did not run";
}

class Runtimes : public InstallRootTest {
 protected:
  void SetUp() override {
    // ensure_engine refuses a tree without this file, even for an explicit engine; the end of
    // EngineRefusals removes it to show that.
    write_file(tree_ / "packages/desktop-tesk/host/main.tsx", "export {};\n");
    // Asking the executable itself keeps the pinned version in step with whichever bun the build
    // supplies.
    bun_version_ = std::string(trim_whitespace(run_version(kBun)));
  }

  // Pins of bun and the engine; `change` edits the document before it is written.
  void write_pins(const std::function<void(Json&)>& change = {}) {
    Json pins = Json::parse(R"({"bun":{"assets":{}},"peloraEngine":{"version":"0.3.1","assets":{}}})");
    pins["bun"]["version"] = bun_version_;
    pins["bun"]["assets"]["linux-x64"] = {{"url", "file://" + kBunZip.string()},
                                          {"sha256", file_sha256(kBunZip)},
                                          {"member", "bun"},
                                          {"memberSha256", file_sha256(kBun)}};
    // The digest is pinned in upper case on purpose: matching has to ignore letter case, and the
    // engine's record keeps the pin as spelled here.
    pins["peloraEngine"]["assets"]["linux-x64"] = {{"url", kEngineZip.string()},
                                                   {"sha256", ascii_upper(file_sha256(kEngineZip))}};
    // Runs last, so a test can override or erase any field filled in above.
    if (change) change(pins);
    write_file(launcher_pins_path(tree_), pins.dump());
  }
  // Initialized while the fixture is constructed, before SetUp runs, so dir_ must already have its
  // value by then.
  fs::path tree_ = dir_ / "tree";
  std::string bun_version_;
};

TEST_F(Runtimes, BunIsPlacedRunsAndIsReusedWithoutADownload) {
  write_pins();
  auto bun = ensure_bun(context_, tree_);
  ASSERT_TRUE(bun) << bun.error().text;
  EXPECT_EQ(*bun, runtimes() / ("bun-" + bun_version_) / "bun");
  EXPECT_EQ(trim_whitespace(run_version(*bun)), bun_version_);
  EXPECT_NE(log().find("install: downloading bun " + bun_version_ + " (linux-x64)"), std::string::npos);
  EXPECT_NE(log().find("install: bun " + bun_version_ + " ready"), std::string::npos);
  EXPECT_FALSE(fs::exists(runtimes() / (".bun-" + bun_version_ + ".zip")));

  // The archive is gone from its address: a reuse must not need it.
  write_pins([](Json& p) { p["bun"]["assets"]["linux-x64"]["url"] = "/nowhere/bun.zip"; });
  // Taken after the first placement, so any line the second call adds makes the comparison below
  // fail.
  const std::string before = log();
  auto again = ensure_bun(context_, tree_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, *bun);
  EXPECT_EQ(log(), before) << "a reused bun logs nothing";
}

// Folders (trees, even) at every name the download of bun writes under,
// on a root whose bun is gone: the download goes on past them.
TEST_F(Runtimes, FoldersAtTheNamesOfBunsDownloadGiveWay) {
  write_pins();
  ASSERT_TRUE(ensure_bun(context_, tree_));
  const fs::path folder = runtimes() / ("bun-" + bun_version_);
  // Only the executable goes; its folder stays, so the new download has to work inside an existing
  // folder.
  fs::remove(folder / "bun");
  for (const fs::path& name : {runtimes() / (".bun-" + bun_version_ + ".zip.download"),
                               runtimes() / (".bun-" + bun_version_ + ".zip"), folder / "bun.partial"}) {
    // Each name becomes a non-empty folder, which a plain single-entry remove cannot delete.
    write_file(name / "deep" / "file", "in the way");
  }

  auto bun = ensure_bun(context_, tree_);
  ASSERT_TRUE(bun) << bun.error().text;
  EXPECT_EQ(file_sha256(*bun), file_sha256(kBun));
  // The full listings are compared, so a leftover archive or partial file would show up as an
  // extra entry.
  EXPECT_EQ(entry_names(runtimes()), (std::vector<std::string>{"bun-" + bun_version_}));
  EXPECT_EQ(entry_names(folder), std::vector<std::string>{"bun"});
}

TEST_F(Runtimes, TamperedBunIsNeverRun) {
  write_pins();
  auto bun = ensure_bun(context_, tree_);
  ASSERT_TRUE(bun);
  // The replacement script creates this file if it is ever executed; its absence at the end covers
  // both halves of the test.
  const fs::path marker = dir_ / "tampered-bun-ran";
  const std::string tampered = "#!/bin/sh\ntouch " + marker.string() + "\n";
  write_file(*bun, tampered);

  // Its digest no longer matches the member pin: fetched again in the same call.
  auto again = ensure_bun(context_, tree_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(file_sha256(*again), file_sha256(kBun));

  // An archive whose member is not the pinned executable: removed, not returned.
  write_file(dir_ / "tampered", tampered);
  test::make_zip(dir_ / "tampered.zip", {{"bun", dir_ / "tampered"}});
  // The archive's own sha256 is pinned correctly, so that check passes and only memberSha256,
  // still the digest of kBun, can refuse it. Version 9.9.9 has no folder yet, which rules out a
  // reuse.
  write_pins([&](Json& p) {
    p["bun"]["version"] = "9.9.9";
    p["bun"]["assets"]["linux-x64"]["url"] = (dir_ / "tampered.zip").string();
    p["bun"]["assets"]["linux-x64"]["sha256"] = file_sha256(dir_ / "tampered.zip");
  });
  auto refused = ensure_bun(context_, tree_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "bun's checksum doesn't match its pin");
  EXPECT_FALSE(fs::exists(runtimes() / "bun-9.9.9" / "bun"));
  EXPECT_FALSE(fs::exists(marker)) << "the launcher ran a bun that failed its pin";
}

TEST_F(Runtimes, BunPinProblems) {
  // In the last two cases the linux-x64 asset is empty, yet the error is about the version: the
  // name is judged before the asset's fields are missed.
  struct Case {
    std::string json;  // empty: no pin file
    std::string error;
  } cases[] = {
      {"", "this version has no packages/desktop/launcher.json"},
      {R"({"peloraEngine":{}})", "launcher.json pins no bun"},
      {R"({"bun":{"version":1}})", "bun version"},
      {R"({"bun":{"version":"1.0.0","assets":{"win-x64":{}}}})", "no bun for linux-x64"},
      {R"({"bun":{"version":"../../x","assets":{"linux-x64":{}}}})", "bun's version ../../x is not a plain name"},
      {R"({"bun":{"version":"a/b","assets":{"linux-x64":{}}}})", "bun's version a/b is not a plain name"},
  };
  for (const auto& c : cases) {
    fs::remove(launcher_pins_path(tree_));
    if (!c.json.empty()) write_file(launcher_pins_path(tree_), c.json);
    auto bun = ensure_bun(context_, tree_);
    ASSERT_FALSE(bun) << c.json;
    EXPECT_EQ(bun.error().text, c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "x")) << "nothing outside the runtimes folder";

  // No member named: no entry has the empty name, and the archive is removed.
  write_pins([](Json& p) { p["bun"]["assets"]["linux-x64"].erase("member"); });
  auto unnamed = ensure_bun(context_, tree_);
  ASSERT_FALSE(unnamed);
  // The message ends with the member's name, here empty, hence the trailing space.
  EXPECT_EQ(unnamed.error().text, "the archive has no ");
  EXPECT_FALSE(fs::exists(runtimes() / (".bun-" + bun_version_ + ".zip")));

  // An explicit bun is returned as given, although the pins on disk at this point are the ones
  // just refused.
  context_.bun = "/explicit/bun";
  EXPECT_EQ(ensure_bun(context_, tree_).value(), fs::path("/explicit/bun"));
}

TEST_F(Runtimes, EngineIsPlacedWithItsHashRecordAndReused) {
  write_pins();
  auto engine = ensure_engine(context_, tree_);
  ASSERT_TRUE(engine) << engine.error().text;
  const fs::path folder = runtimes() / "pelora-engine-0.3.1";
  EXPECT_EQ(engine->exe, folder / "pelora-engine");
  EXPECT_EQ(engine->version, "0.3.1");
  // Two lines: the archive's pin exactly as the pins document spells it, then the digest of the
  // unpacked executable.
  EXPECT_EQ(read_file(folder / ".sha256"),
            ascii_upper(file_sha256(kEngineZip)) + "\n" + file_sha256(engine->exe) + "\n");
  EXPECT_NE(log().find("install: downloading pelora-engine 0.3.1 from " + kEngineZip.string()), std::string::npos);
  EXPECT_NE(log().find("install: pelora-engine 0.3.1 ready"), std::string::npos);
  EXPECT_FALSE(fs::exists(runtimes() / ".pelora-engine-0.3.1.download.zip"));

  // The record's pin in the other letter case, CR LF line ends: still accepted.
  write_file(folder / ".sha256", file_sha256(kEngineZip) + "\r\n " + file_sha256(engine->exe) + " \r\n");
  // With the address leading nowhere, success can only come from accepting the record.
  write_pins([](Json& p) { p["peloraEngine"]["assets"]["linux-x64"]["url"] = "/nowhere/engine.zip"; });
  std::string before = log();
  auto again = ensure_engine(context_, tree_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(log(), before);
}

TEST_F(Runtimes, EngineNotMatchingItsRecordIsFetchedAgain) {
  write_pins();
  auto engine = ensure_engine(context_, tree_);
  ASSERT_TRUE(engine);
  const std::string placed = file_sha256(engine->exe);
  const std::string pin = ascii_upper(file_sha256(kEngineZip));
  // The cases share one folder: each successful call restores a good placement for the next
  // damage. The first keeps the right executable digest, so only the pin line differs.
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"record of another pin", [&] { write_file(engine->exe.parent_path() / ".sha256", std::string(64, 'a') + "\n" + placed + "\n"); }},
      {"changed executable", [&] { write_file(engine->exe, "#!/bin/sh\nexit 0\n"); }},
      {"no record", [&] { fs::remove(engine->exe.parent_path() / ".sha256"); }},
  };
  for (const auto& c : cases) {
    // A stray file tells a replaced folder from one that was merely repaired.
    write_file(engine->exe.parent_path() / "left-over", "x");
    c.damage();
    // The search starts here, so the message from an earlier case cannot satisfy this one.
    const std::size_t mark = log().size();
    auto again = ensure_engine(context_, tree_);
    ASSERT_TRUE(again) << c.what << ": " << again.error().text;
    EXPECT_EQ(file_sha256(again->exe), placed) << c.what;
    EXPECT_NE(log().find("install: pelora-engine 0.3.1 here is not the one " + pin.substr(0, 12) +
                             " pins; downloading it again",
                         mark),
              std::string::npos)
        << c.what;
    EXPECT_FALSE(fs::exists(engine->exe.parent_path() / "left-over")) << "the folder is replaced whole: " << c.what;
  }
}

// A start hashes the placed runtimes ahead (ensure_installed); the reuse
// checks then take those digests, and never one of a file changed since.
TEST_F(Runtimes, ReuseTakesTheDigestsHashedAheadOnlyWhileTheFilesAreUnchanged) {
  write_pins();
  auto bun = ensure_bun(context_, tree_);
  auto engine = ensure_engine(context_, tree_);
  ASSERT_TRUE(bun && engine);
  const std::string placed_bun = file_sha256(*bun);
  EXPECT_EQ(placed_runtime_files(context_, tree_), (std::vector<fs::path>{*bun, engine->exe}));

  context_.digests.prefetch(placed_runtime_files(context_, tree_));
  std::string before = log();
  ASSERT_TRUE(ensure_bun(context_, tree_));
  ASSERT_TRUE(ensure_engine(context_, tree_));
  // Each reuse check takes its digest out of the store, so two prefetched and two used leaves
  // none.
  EXPECT_EQ(context_.digests.pending(), 0u) << "every digest hashed ahead is used";
  EXPECT_EQ(log(), before);

  // Changed after they were hashed ahead: bun is fetched again, the engine
  // no longer matches its record.
  context_.digests.prefetch(placed_runtime_files(context_, tree_));
  // The stored digests still describe the good files; trusting them now would accept both scripts.
  write_file(*bun, "#!/bin/sh\nexit 0\n");
  write_file(engine->exe, "#!/bin/sh\nexit 0\n");
  before = log();
  ASSERT_TRUE(ensure_bun(context_, tree_));
  EXPECT_EQ(file_sha256(*bun), placed_bun);
  EXPECT_NE(log().find("install: downloading bun " + bun_version_, before.size()), std::string::npos);
  ASSERT_TRUE(ensure_engine(context_, tree_));
  EXPECT_NE(log().find("install: pelora-engine 0.3.1 here is not the one", before.size()), std::string::npos);

  // Explicit runtimes and a bun without a member pin hash nothing.
  write_pins([](Json& p) { p["bun"]["assets"]["linux-x64"].erase("memberSha256"); });
  EXPECT_EQ(placed_runtime_files(context_, tree_), (std::vector<fs::path>{engine->exe}));
  context_.engine_bin = "/usr/bin/true";
  EXPECT_TRUE(placed_runtime_files(context_, tree_).empty());
}

TEST_F(Runtimes, EngineRefusals) {
  write_pins([](Json& p) { p["peloraEngine"]["assets"]["linux-x64"]["app"] = "Pelora Engine.app"; });
  auto mac = ensure_engine(context_, tree_);
  ASSERT_FALSE(mac);
  EXPECT_EQ(mac.error().text, "Pelora Engine.app is a macOS engine");
  // fs::is_empty throws on a missing path, so the runtimes folder must exist yet hold nothing,
  // dot-named files included.
  EXPECT_TRUE(fs::is_empty(runtimes())) << "nothing of a macOS engine stays";

  // Neither 1..2 nor .1 contains a slash, so the plain-name rule is stricter than a ban on
  // separators.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"bun":{}})", "launcher.json pins no pelora-engine"},
      {R"({"peloraEngine":[]})", "engine version"},
      {R"({"peloraEngine":{"version":"1","assets":{}}})", "This version of Orbel has no Tesk engine for linux-x64."},
      {R"({"peloraEngine":{"version":"1..2","assets":{"linux-x64":{}}}})",
       "pelora-engine's version 1..2 is not a plain name"},
      {R"({"peloraEngine":{"version":".1","assets":{"linux-x64":{}}}})",
       "pelora-engine's version .1 is not a plain name"},
  };
  for (const auto& c : cases) {
    write_file(launcher_pins_path(tree_), c.json);
    auto engine = ensure_engine(context_, tree_);
    ASSERT_FALSE(engine) << c.json;
    EXPECT_EQ(engine.error().text, c.error);
  }

  // The pins still hold the refused version .1, so an explicit engine is taken without regard to
  // them.
  context_.engine_bin = "/explicit/engine";
  auto local = ensure_engine(context_, tree_);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->exe, fs::path("/explicit/engine"));
  EXPECT_EQ(local->version, "local");
  fs::remove(tree_ / "packages/desktop-tesk/host/main.tsx");
  auto no_app = ensure_engine(context_, tree_);
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().text, "This version of Orbel has no Tesk app (" +
                                     (tree_ / "packages/desktop-tesk/host/main.tsx").string() + " is missing).");
}

}  // namespace
}  // namespace orbel
