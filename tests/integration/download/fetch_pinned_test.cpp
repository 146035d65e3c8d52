/*
 * Runs fetch_pinned against a local HTTPS server and against files of this machine, and checks
 * what it leaves on disk and what its errors say. Most tests put an old file or an obstacle at the
 * destination, fetch with a pin computed from the served original, then look at the result, the
 * destination and the ".download" name beside it. The server and its folder are shared by the
 * whole suite, while each test writes into a folder of its own. The last test needs no server and
 * compares the two ways of matching a digest.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/text.hpp"
#include "install/pinned_download.hpp"
#include "support/install_peers.hpp"

namespace orbel {
namespace {

using namespace test;

// The server and the files it serves are static and live for the whole suite, so tests must not
// change them; dir_ is made anew for each test and takes everything a test writes.
class FetchPinned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new test::TempFolder();
    // 300000 bytes and the three of "end" make 300003, the size the limit test counts on. The
    // different ending makes a file cut short differ in content as well as in length.
    write_file(*served_ / "www/runtime.zip", std::string(300000, 'r') + "end");
    write_file(*served_ / "www/small.bin", "twenty bytes of data");
    fs::create_directories(*served_ / "cert");
    // Comes last because the server is given both folders, which must exist by then.
    server_ = new test::HttpsServer(*served_ / "www", *served_ / "cert");
  }
  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    delete served_;
  }

  // Returns a fresh copy with the environment curl needs for this server, so a test can change
  // limits or tools without touching the others.
  FetchSettings settings() const {
    FetchSettings s;
    s.environment = server_->curl_environment();
    return s;
  }
  fs::path served(const std::string& name) const { return *served_ / "www" / name; }

  static test::TempFolder* served_;
  static test::HttpsServer* server_;
  test::TempFolder dir_;
};
test::TempFolder* FetchPinned::served_ = nullptr;
test::HttpsServer* FetchPinned::server_ = nullptr;

TEST_F(FetchPinned, GoodFilePlacedOverHttpsWithThePinInEitherCase) {
  const fs::path dest = dir_ / "runtime.zip";
  write_file(dest, "the old file");
  const std::string digest = file_sha256(served("runtime.zip"));
  const std::string upper = ascii_upper(digest);
  // The pin is in upper case while file_sha256 gave the digest that was raised to it, so this
  // passes only if case is ignored. The old file must be replaced.
  ASSERT_TRUE(fetch_pinned(server_->url("runtime.zip"), dest, upper, settings()));
  EXPECT_EQ(read_file(dest), read_file(served("runtime.zip")));
  EXPECT_FALSE(fs::exists(dest.string() + ".download"));

  // Through a redirect that stays on HTTPS.
  const fs::path second = dir_ / "second.zip";
  ASSERT_TRUE(fetch_pinned(server_->url("redirect/runtime.zip"), second, digest, settings()));
  EXPECT_EQ(file_sha256(second), digest);
}

TEST_F(FetchPinned, WrongDigestIsNeverPlacedAndTheDownloadIsRemoved) {
  const fs::path dest = dir_ / "runtime.zip";
  write_file(dest, "the old file");
  const std::string found = file_sha256(served("runtime.zip"));
  // Besides a wrong digest, the rows hold near misses of the right one: a space in front is not
  // trimmed, and a pin without its first digit, 63 characters long, is not accepted as a partial
  // match.
  struct Case {
    std::string pin;
  } cases[] = {{std::string(64, '0')}, {""}, {" " + found}, {found.substr(1)}};
  for (const auto& c : cases) {
    auto result = fetch_pinned(server_->url("runtime.zip"), dest, c.pin, settings());
    ASSERT_FALSE(result) << "pin '" << c.pin << "'";
    // The message quotes the pin exactly as it was given, next to the digest that was found.
    EXPECT_EQ(result.error().text, "checksum mismatch for " + server_->url("runtime.zip") + ": expected " + c.pin +
                                       ", got " + found);
    EXPECT_EQ(read_file(dest), "the old file") << "the old destination stays";
    EXPECT_FALSE(fs::exists(dest.string() + ".download"));
  }
}

TEST_F(FetchPinned, PlainHttpAndRedirectsToItAreRefused) {
  const fs::path dest = dir_ / "small.bin";
  // The pin is the right one, so a refusal can come only from the protocol and not from the
  // content.
  const std::string pin = file_sha256(served("small.bin"));
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/small.bin";
  for (const std::string& source : {plain, server_->url("redirect-http/small.bin")}) {
    auto result = fetch_pinned(source, dest, pin, settings());
    ASSERT_FALSE(result) << source;
    // Exit code 1 is curl's "unsupported protocol": the address was refused, which is different
    // from a connection that failed. The error names the address asked for, also when the refusal
    // came at the redirect.
    EXPECT_TRUE(result.error().text.starts_with("download of " + source + " failed: curl: (1)"))
        << result.error().text;
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(FetchPinned, NotFoundCarriesCurlsText) {
  const fs::path dest = dir_ / "missing.bin";
  auto result = fetch_pinned(server_->url("missing.bin"), dest, std::string(64, 'a'), settings());
  ASSERT_FALSE(result);
  // Code 22 is curl's answer to an HTTP error status. The text is compared whole, so curl's
  // message must come through unchanged.
  EXPECT_EQ(result.error().text,
            "download of " + server_->url("missing.bin") + " failed: curl: (22) The requested URL returned error: 404");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FetchPinned, StalledTransferIsAbandonedAndASlowOneIsNot) {
  // The first connection sends half the file and then holds still for ever:
  // only the stall floor ends it, and curl's retry then gets the whole file.
  FetchSettings s = settings();
  // Kept at one second because the test has to sit through one full stall before the retry.
  s.stall_limit = std::chrono::seconds(1);
  const fs::path dest = dir_ / "runtime.zip";
  auto fetched = fetch_pinned(server_->url("stall-once/runtime.zip"), dest, file_sha256(served("runtime.zip")), s);
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(read_file(dest), read_file(served("runtime.zip")));

  // Twenty bytes at ten a second: slow, but never below the floor.
  s.stall_limit = std::chrono::seconds(2);
  const fs::path slow = dir_ / "small.bin";
  // The transfer takes about two seconds, as long as the limit itself. It passes because the limit
  // concerns a stalled transfer and not the total time.
  ASSERT_TRUE(fetch_pinned(server_->url("trickle/small.bin"), slow, file_sha256(served("small.bin")), s));
  EXPECT_EQ(read_file(slow), "twenty bytes of data");
}

TEST_F(FetchPinned, AFileLargerThanItsLimitIsStoppedWithNothingLeft) {
  // The served file is 300003 bytes; a limit of exactly that lets it through.
  const std::string runtime = served("runtime.zip").string();
  // 300003, so size - 1 in the rows below is 300002: one byte too few for the file, while size
  // itself just fits.
  const std::uint64_t size = fs::file_size(runtime);
  struct Case {
    std::string source;
    std::uint64_t limit;
    std::string failure;  // empty: placed
  } cases[] = {
      // No length announced: only the bytes that arrive can tell.
      {server_->url("endless/small.bin"), 100000,
       "download of " + server_->url("endless/small.bin") + " failed: it is larger than 100000 bytes"},
      // A length announced past the limit: refused before the transfer.
      {server_->url("runtime.zip"), size - 1,
       "download of " + server_->url("runtime.zip") + " failed: it is larger than " + std::to_string(size - 1) +
           " bytes"},
      {server_->url("runtime.zip"), size, ""},
      {"file://" + runtime, size - 1, runtime + ": File too large"},
      {runtime, size, ""},
      {"/dev/zero", 100000, "/dev/zero: File too large"},
  };
  for (const auto& c : cases) {
    const fs::path dest = dir_ / "runtime.zip";
    // Written again for each row, as a row that succeeds has replaced it.
    write_file(dest, "the old file");
    FetchSettings s = settings();
    s.size_limit = c.limit;
    // Every row uses the digest of runtime.zip. An endless source could not match it, but its
    // expected error is the size and not a checksum, which shows the limit acts first.
    auto result = fetch_pinned(c.source, dest, file_sha256(runtime), s);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << c.source << ": " << result.error().text;
      EXPECT_EQ(file_sha256(dest), file_sha256(runtime)) << c.source;
    } else {
      ASSERT_FALSE(result) << c.source;
      EXPECT_EQ(result.error().text, c.failure);
      EXPECT_EQ(read_file(dest), "the old file") << c.source;
    }
    EXPECT_FALSE(fs::exists(dest.string() + ".download")) << c.source;
  }
}

// Whatever stops a transfer or a copy, nothing of it stays to fill the disk
// until the next start.
TEST_F(FetchPinned, AFailedTransferOrCopyLeavesNoDownload) {
  const std::string pin = file_sha256(served("runtime.zip"));
  FetchSettings no_curl = settings();
  // Names a program that does not exist, so this row fails before any byte is transferred.
  no_curl.tools.curl = dir_ / "no-curl-here";
  // Each row has its own settings because one of them needs the missing curl. The last row covers
  // a copy that fails while reading: nothing is mapped at the start of /proc/self/mem, so a read
  // there gives an error.
  struct Case {
    std::string source;
    FetchSettings settings;
  } cases[] = {
      // Half of the file arrives, then the server hangs up: a partial file.
      {server_->url("cut/runtime.zip"), settings()},
      {server_->url("missing.bin"), settings()},
      {server_->url("runtime.zip"), no_curl},
      {"file:///proc/self/mem", settings()},
  };
  for (const auto& c : cases) {
    const fs::path dest = dir_ / "runtime.zip";
    write_file(dest, "the old file");
    auto result = fetch_pinned(c.source, dest, pin, c.settings);
    ASSERT_FALSE(result) << c.source;
    // The result's text is added to the message, since it tells at which stage the row failed.
    EXPECT_FALSE(fs::exists(dest.string() + ".download")) << c.source << ": " << result.error().text;
    EXPECT_EQ(read_file(dest), "the old file") << c.source;
  }
}

// The download and the destination are names of the launcher's own: a
// folder found at either (a tree, even) gives way, and a link there is
// removed without touching what it points at.
TEST_F(FetchPinned, AFolderAtTheDownloadsNamesGivesWay) {
  const std::string pin = file_sha256(served("small.bin"));
  const fs::path outside = dir_ / "outside";
  // Stands behind the link. If the link were followed while it is cleared away, this file would
  // vanish or change.
  write_file(outside / "keep.txt", "kept");
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> folders;  // relative to the destination's folder
    std::string link;                  // a link to `outside` here, when not empty
  } cases[] = {
      {"download name, copied", "file://" + served("small.bin").string(), {"small.bin.download/deep"}, ""},
      {"download name, over https", server_->url("small.bin"), {"small.bin.download/deep"}, ""},
      {"destination", server_->url("small.bin"), {"small.bin/deep"}, ""},
      {"both", served("small.bin").string(), {"small.bin/deep", "small.bin.download/deep"}, ""},
      {"a link at the download name", server_->url("small.bin"), {}, "small.bin.download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "runtimes";
    fs::remove_all(folder);
    // Puts a file two levels down, for example small.bin.download/deep/file, so the obstacle is a
    // folder that is not empty and a plain remove would fail on it.
    for (const auto& f : c.folders) write_file(folder / f / "file", "in the way");
    if (!c.link.empty()) {
      // The link row lists no folders, so nothing has created the parent yet, and a link cannot be
      // made without it.
      fs::create_directories(folder);
      fs::create_directory_symlink(outside, folder / c.link);
    }
    auto result = fetch_pinned(c.source, folder / "small.bin", pin, settings());
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read_file(folder / "small.bin"), "twenty bytes of data");
    // symlink_status looks at the name itself. A plain exists() follows links and would miss one
    // left behind whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "small.bin.download")));
    EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
  }
}

TEST_F(FetchPinned, CurlFromTheToolRecordOnly) {
  FetchSettings s = settings();
  // The path in the tool record is the only one tried: the fetch must fail here and not fall back
  // to another curl on the machine.
  s.tools.curl = dir_ / "no-curl-here";
  auto result = fetch_pinned(server_->url("small.bin"), dir_ / "x", file_sha256(served("small.bin")), s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "curl could not run: No such file or directory");
}

TEST_F(FetchPinned, FileAddressesAndPlainPathsAreCopied) {
  const fs::path source = served("small.bin");
  const std::string pin = file_sha256(source);
  struct Case {
    std::string source;
    std::string failure;  // empty: copied
  } cases[] = {
      {"file://" + source.string(), ""},
      {source.string(), ""},
      {"file://" + (dir_ / "absent").string(), (dir_ / "absent").string() + ": No such file or directory"},
      {(dir_ / "absent").string(), (dir_ / "absent").string() + ": No such file or directory"},
      {"", ": No such file or directory"},
      {"file://", ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const fs::path dest = dir_ / "copy.bin";
    // Removes the copy of the row before, so that a failing row can check that nothing was placed.
    fs::remove(dest);
    // Called without settings: copying a local file needs neither the server's environment nor a
    // chosen curl.
    auto result = fetch_pinned(c.source, dest, pin);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << c.source << ": " << result.error().text;
      EXPECT_EQ(read_file(dest), "twenty bytes of data");
      struct stat st;
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      // 0111 holds the execute bits of owner, group and others; a mode of 0644 gives 0 here, 0755
      // would give 0111.
      EXPECT_EQ(st.st_mode & 0111, 0u) << "a fetched file is not made executable";
    } else {
      ASSERT_FALSE(result) << c.source;
      EXPECT_EQ(result.error().text, c.failure);
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

// Only a download over the network is of the transfer kind, which a
// connection may explain; a file of this machine that is missing or unlike
// its pin keeps a kind of its own and is named in the text.
TEST_F(FetchPinned, TheKindOfAFailureTellsItsCause) {
  const fs::path file = served("small.bin");
  const std::string found = file_sha256(file);
  const std::string wrong(64, '0');
  auto mismatch = [&](const std::string& source) {
    return "checksum mismatch for " + source + ": expected " + wrong + ", got " + found;
  };
  struct Case {
    std::string source;
    std::string pin;
    // The same wrong pin gives kTransfer for a network source and kOther for a local one, so the
    // kind depends on where the bytes came from and not only on what went wrong.
    ErrorKind kind;
    std::string text;  // empty: not compared
  } cases[] = {
      {server_->url("small.bin"), wrong, ErrorKind::kTransfer, mismatch(server_->url("small.bin"))},
      {server_->url("missing.bin"), found, ErrorKind::kTransfer, ""},
      {"file://" + file.string(), wrong, ErrorKind::kOther, mismatch("file://" + file.string())},
      {file.string(), wrong, ErrorKind::kOther, mismatch(file.string())},
      {"file://" + (dir_ / "absent").string(), found, ErrorKind::kNotFound,
       (dir_ / "absent").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto result = fetch_pinned(c.source, dir_ / "small.bin", c.pin, settings());
    ASSERT_FALSE(result);
    // Compared as integers so that a failure prints the two kinds as plain numbers.
    EXPECT_EQ(static_cast<int>(result.error().kind), static_cast<int>(c.kind)) << result.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().text, c.text);
    }
  }
}

TEST(DigestMatching, PinsAndRecordedDigests) {
  const std::string digest = sha256_hex("abc");
  // One text is tried in two roles. As a pin it must be the digest exactly, apart from case; as a
  // recorded digest it may also have white space around it, so the row with two spaces and a
  // newline matches only as a record. Neither role accepts 63 or 65 digits, so a common beginning
  // is not enough.
  struct Case {
    std::string pin;
    bool pin_matches;
    bool record_matches;
  } cases[] = {
      {digest, true, true},
      {ascii_upper(digest), true, true},
      {"  " + digest + "\n", false, true},
      {"", false, false},
      {digest.substr(0, 63), false, false},
      {digest + "0", false, false},
  };
  test::TempFolder dir;
  // The file's content is the same three letters that were hashed into `digest`, so both checks
  // below are held against the same value.
  write_file(dir / "abc", "abc");
  for (const auto& c : cases) {
    EXPECT_EQ(digest_matches_pin(c.pin, digest), c.pin_matches) << "'" << c.pin << "'";
    EXPECT_EQ(file_matches_sha256(dir / "abc", c.pin), c.record_matches) << "'" << c.pin << "'";
  }
  EXPECT_FALSE(file_matches_sha256(dir / "absent", sha256_hex(""))) << "an unreadable file matches nothing";
}

}  // namespace
}  // namespace orbel
