#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "install/git_toolkit.hpp"
#include "install/pinned_download.hpp"
#include "install/zip_member.hpp"
#include "support/eventually.hpp"
#include "support/install_peers.hpp"

// A process killed by SIGKILL in the middle of each install operation, then
// the same operation again: it completes, and no final name ever held a
// half-written file.

namespace orbel {
namespace {

using namespace test;

constexpr int kAttempts = 5;

// Runs the helper until it was killed in the middle (it may, rarely, finish
// first); true when it was.
bool killed_mid_way(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::function<void()>& before_each = {}) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (before_each) before_each();
    std::vector<std::string> argv = {CRASH_HELPER_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildGuard helper(argv, &env);
    const int status = helper.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper failed";
  }
  return false;
}

TEST(KilledMidWay, FetchPinned) {
  test::TempFolder dir;
  write_file(dir / "www/big.bin", std::string(4 << 20, 'b'));
  fs::create_directories(dir / "cert");
  test::HttpsServer server(dir / "www", dir / "cert");
  const fs::path dest = dir / "runtimes/big.bin";
  write_file(dest, "the verified older file");
  const std::string pin = file_sha256(dir / "www/big.bin");

  // The server sends half and holds still: the helper dies with its curl mid-transfer.
  ASSERT_TRUE(killed_mid_way({dest.string() + ".download", "1", "fetch", server.url("stall/big.bin"), dest.string(), pin},
                             server.curl_environment()));
  EXPECT_EQ(read_file(dest), "the verified older file");

  FetchSettings settings;
  settings.environment = server.curl_environment();
  auto again = fetch_pinned(server.url("big.bin"), dest, pin, settings);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(file_sha256(dest), pin);
  EXPECT_FALSE(fs::exists(dest.string() + ".download"));
}

// The processes whose command line holds `text`.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read leaves nothing to match.
    const std::string cmdline = read_file_bytes(entry.path() / "cmdline").value_or("");
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

TEST(KilledMidWay, ACurlLeftRunningNeverWritesIntoTheNextDownload) {
  test::TempFolder dir;
  write_file(dir / "www/big.bin", std::string(4 << 20, 'b'));
  write_file(dir / "www/other.bin", std::string(4 << 20, 'o'));
  fs::create_directories(dir / "cert");
  test::HttpsServer server(dir / "www", dir / "cert");
  const fs::path dest = dir / "runtimes/big.bin";
  fs::create_directories(dest.parent_path());
  const std::string pin = file_sha256(dir / "www/big.bin");
  const std::string orphan_source = server.url("wait/a/other.bin");
  // Whatever happens below, the orphan does not outlive the test.
  struct EndOrphans {
    std::string source;
    ~EndOrphans() {
      for (pid_t pid : processes_with(source)) ::kill(pid, SIGKILL);
    }
  } end_orphans{orphan_source};

  // The helper dies once the server has its request: its curl is left waiting
  // for the first byte, and no one will read what it writes.
  ASSERT_TRUE(killed_mid_way({(dir / "www/a.asked").string(), "0", "fetch-leaving-children", orphan_source,
                              dest.string(), file_sha256(dir / "www/other.bin")},
                             server.curl_environment()));
  ASSERT_EQ(processes_with(orphan_source).size(), 1u) << "the helper's curl still runs";

  // The next download is half-way when the orphan's bytes arrive.
  FetchSettings settings;
  settings.environment = server.curl_environment();
  Result<void> next;
  std::jthread fetching([&] { next = fetch_pinned(server.url("split/b/big.bin"), dest, pin, settings); });
  const fs::path download = dest.string() + ".download";
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::file_size(download, ec) >= (2u << 20) && !ec;
  }, std::chrono::seconds(60)));
  write_file(dir / "www/a.go", "");
  EXPECT_TRUE(testing::eventually([&] { return processes_with(orphan_source).empty(); }, std::chrono::seconds(60)))
      << "the orphan's transfer ends";
  write_file(dir / "www/b.go", "");
  fetching.join();

  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(file_sha256(dest), pin);
  EXPECT_FALSE(fs::exists(download));
}

TEST(KilledMidWay, MemberExtraction) {
  test::TempFolder dir;
  {
    std::ofstream big(dir / "member", std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i) big << block;
  }
  test::make_zip(dir / "a.zip", {{"member", dir / "member"}});
  fs::remove(dir / "member");
  const fs::path dest = dir / "out/member";
  write_file(dest, "the older member");

  ASSERT_TRUE(killed_mid_way({dest.string() + ".partial", std::to_string(1 << 20), "extract",
                              (dir / "a.zip").string(), "member", dest.string()},
                             {"PATH=/usr/bin:/bin"}, [&] { write_file(dest, "the older member"); }));
  EXPECT_EQ(read_file(dest), "the older member");

  ASSERT_TRUE(extract_zip_member(dir / "a.zip", "member", dest));
  EXPECT_EQ(fs::file_size(dest), 64u << 20);
  EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
}

TEST(KilledMidWay, ToolkitUnpackAndPlacement) {
  test::TempFolder dir;
  const fs::path root = dir / "Orbel";
  const fs::path runtimes = root / "runtimes";
  const fs::path kit = runtimes / "git-2.53.0";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto kit_works = [&] {
    platform::ChildSpec spec;
    spec.argv = {toolkit_git_path(root).string(), "--version"};
    spec.env = {"PATH=/nonexistent"};
    auto ran = platform::run_child(spec);
    return ran && ran->status.code == 0 && ran->out.starts_with("git version ");
  };

  // Killed with tar half-way through the partial folder: no kit under its name.
  ASSERT_TRUE(killed_mid_way({(runtimes / ".git-2.53.0.partial/libexec").string(), "0", "toolkit", root.string()}, env,
                             [&] { fs::remove_all(root); }));
  EXPECT_FALSE(fs::exists(kit));

  // Killed the moment the kit's name appears: what is there is whole.
  ASSERT_TRUE(killed_mid_way({kit.string(), "0", "toolkit", root.string()}, env));
  EXPECT_TRUE(kit_works());

  fs::remove_all(kit);
  InstallContext state;
  state.layout.root = root;
  ToolkitSettings settings;
  settings.fetch.environment = env;
  ASSERT_TRUE(ensure_git_toolkit(state, settings));
  EXPECT_TRUE(kit_works());
  EXPECT_FALSE(fs::exists(runtimes / ".git-2.53.0.partial"));
}

}  // namespace
}  // namespace orbel
