/*
 * Runs the built launcher in a fresh temporary home for each case and checks its exit code, its
 * output and the files it leaves. Starts expected to end by themselves go through run_orbel. Those
 * that go on running use run_orbel_stopped, which waits for a text in the log and then sends
 * SIGTERM, so the text awaited decides how far a start gets. The log is then split into lines and
 * stripped of time stamps, so that messages compare exactly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "e2e/entry/orbel_run.hpp"

namespace orbel::testing {
namespace {

const std::string kRefusedArguments = "Open Orbel directly without command-line options.";

// A last line without a newline still counts, and a closing newline adds no empty line: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The messages of the log's lines, each checked for its time stamp.
std::vector<std::string> log_messages(const std::string& text) {
  // Static, so the pattern is compiled once. regex_match must cover the whole line, and group 2 is
  // the message after the stamp.
  static const std::regex line_re(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*))");
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(line, m, line_re)) out.push_back(m[2]);
    else out.push_back("<unstamped> " + line.substr(0, 60));
  }
  return out;
}

std::string banner(const OrbelHome& home) {
  return "launcher: Orbel launcher 321 (native supervisor) at " + home.root().string();
}

TEST(OrbelVersion, PrintsTheVersionAndTouchesNothing) {
  OrbelHome home;
  OrbelResult r = run_orbel(home, {"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "321\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.data()));
  EXPECT_TRUE(fs::is_empty(home.home()));
}

TEST(OrbelStart, RefusesCommandLineUse) {
  // Each entry is one whole command line. Flags accepted alone are refused in some combinations,
  // and a wrong case, an empty argument and bytes that aren't UTF-8 are refused too.
  const std::vector<std::vector<std::string>> cases = {
      {"--version", "--show"}, {"--show", "--version"}, {"--Show"}, {"--help"}, {"-h"},
      {"pelora://open/x"},     {"--self-test"},         {""},       {"--start", "--recovery-choice", "quit"},
      {"\xff\xfe"},
  };
  for (const auto& args : cases) {
    OrbelHome home;
    // The URL in the environment must not turn a refused command line into an accepted one.
    OrbelResult r = run_orbel(home, args, {{"PELORA_LAUNCHER_OPEN_URL_0", "pelora://x/y"}});
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err.find(kRefusedArguments), std::string::npos) << args.back() << ": " << r.err;
    EXPECT_FALSE(fs::exists(home.data())) << args.back();
  }
}

TEST(OrbelStart, FirstStartClaimsTheRootAndLogsTheBanner) {
  // No arguments and all three flags together must give the same first start, each in a home of
  // its own.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--start", "--show", "--recovery"}}) {
    OrbelHome home;
    OrbelResult r =
        run_orbel_stopped(home, args, banner(home), {{"PELORA_LAUNCHER_READY_TIMEOUT_SECONDS", "1"}});
    std::string log = read_text(home.log());
    // A start killed at the time limit gives -2 and a log without a closing exit line gives -1, so
    // the two can't match by accident.
    ASSERT_EQ(r.code, logged_exit_code(log)) << r.err;
    EXPECT_EQ(read_text(home.root() / "orbel-install.txt"), "Orbel private Windows desktop 1");
    struct stat st {};
    ASSERT_EQ(stat(home.root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const auto messages = log_messages(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), banner(home)) << log;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), banner(home)), 1) << log;
    EXPECT_EQ(r.err, log) << "every line is echoed to standard error";
    EXPECT_TRUE(fs::exists(home.root() / "launcher.lock"));
  }
}

// The messages can hold the temporary path, so each case builds its expected text from the home it
// was given.
TEST(OrbelStart, RefusesARootThatIsNotItsOwn) {
  struct Case {
    const char* name;
    void (*arrange)(const OrbelHome&);
    std::string (*expected)(const OrbelHome&);
  };
  const Case cases[] = {
      {"no marker", [](const OrbelHome& h) { fs::create_directories(h.root()); },
       [](const OrbelHome& h) {
         return h.root().string() +
                " already exists. Orbel won't replace another installation. Move that folder aside first.";
       }},
      {"models linked",
       [](const OrbelHome& h) {
         // The root gets its marker first, so the linked folder is the only thing wrong with it.
         h.make_root();
         fs::create_directory_symlink(h.dir(), h.root() / "models");
       },
       [](const OrbelHome&) { return std::string("Orbel needs its own models folder."); }},
      {"root linked",
       [](const OrbelHome& h) {
         h.make_root();
         // The real folder keeps its valid marker, so the refusal can only come from the root
         // being a link.
         fs::rename(h.root(), h.dir() / "real");
         fs::create_directory_symlink(h.dir() / "real", h.root());
       },
       [](const OrbelHome&) { return std::string("Orbel needs a separate local folder."); }},
  };
  for (const auto& c : cases) {
    OrbelHome home;
    c.arrange(home);
    OrbelResult r = run_orbel(home, {});
    EXPECT_EQ(r.code, 1) << c.name;
    // The whole of standard error is compared: a refusal prints its message alone, with no time
    // stamp.
    EXPECT_EQ(r.err, c.expected(home) + "\n") << c.name;
    EXPECT_FALSE(fs::exists(home.root() / "logs")) << c.name;
  }
}

// Gives exactly `total` bytes in lines of 100 with the newline, the last one shorter. For 250 the
// lines take 100, 100 and 50, the last being min(99, 250 - 200 - 1) = 49 characters and a newline.
std::string numbered_lines(std::size_t total) {
  std::string out;
  while (out.size() < total) {
    std::string line = "old " + std::to_string(out.size());
    line.resize(std::min<std::size_t>(99, total - out.size() - 1), '.');
    out += line + "\n";
  }
  return out;
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST(OrbelStart, TrimsALongLogOnceItHoldsTheLock) {
  OrbelHome home;
  home.make_root();
  fs::create_directories(home.log().parent_path());
  std::ofstream(home.log(), std::ios::binary) << numbered_lines(6 * kMiB);
  OrbelResult r = run_orbel_stopped(home, {}, banner(home));
  std::string log = read_text(home.log());
  ASSERT_EQ(r.code, logged_exit_code(log)) << r.err;
  // Everything before the banner's text, so it still ends with the banner's own time stamp.
  const std::string tail = log.substr(0, log.find(banner(home)));
  EXPECT_LE(tail.size(), kMiB + 200);
  // An untrimmed log would begin this way too, so this counts only together with the size check
  // above.
  EXPECT_TRUE(log.starts_with("old ")) << "the kept part begins at a line start";
  // The old lines end in dots and a newline, so "Z " here can only be the end of a stamp.
  EXPECT_TRUE(tail.ends_with("Z ")) << "the banner is the first line after the kept part";
}

// A launcher that holds the lock: the test itself, through the same lock the
// launcher takes.
class HeldLock {
 public:
  // LOCK_NB makes a lock already taken fail at once instead of hanging the test. O_CLOEXEC keeps
  // the descriptor, and the lock with it, out of the launcher started later.
  explicit HeldLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

TEST(OrbelSecondStart, LeavesTheRunningLaunchersLogAndEndsWithZero) {
  OrbelHome home;
  home.make_root();
  fs::create_directories(home.log().parent_path());
  // It ends in a newline, so what the second start appends begins on a line of its own.
  const std::string running_log = numbered_lines(5 * kMiB + 1);
  std::ofstream(home.log(), std::ios::binary) << running_log;
  HeldLock lock(home.root() / "launcher.lock");
  ASSERT_TRUE(lock.held());

  OrbelResult r = run_orbel(home, {"--start"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string log = read_text(home.log());
  ASSERT_TRUE(log.starts_with(running_log)) << "a second start must not trim the running launcher's log";
  EXPECT_EQ(log_messages(log.substr(running_log.size())),
            (std::vector<std::string>{"launcher: another launcher owns " + home.root().string() + "; exiting",
                                      "launcher: the running launcher shows no window"}));
}

TEST(OrbelSecondStart, LogsWhyTheLockCouldNotBeOpened) {
  OrbelHome home;
  home.make_root();
  // A folder under the lock's name can't be opened for writing even by root, whom permission bits
  // wouldn't stop.
  fs::create_directories(home.root() / "launcher.lock");
  OrbelResult r = run_orbel(home, {});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> messages = log_messages(read_text(home.log()));
  // Stops the test here, since the checks below index three messages.
  ASSERT_EQ(messages.size(), 3u) << r.err;
  // Only the beginning is compared, as the system's reason follows it.
  EXPECT_TRUE(messages[0].starts_with("launcher: couldn't open " + (home.root() / "launcher.lock").string() + ": "))
      << messages[0];
  EXPECT_EQ(messages[1], "launcher: another launcher owns " + home.root().string() + "; exiting");
  EXPECT_EQ(messages[2], "launcher: the running launcher shows no window");
}

// A launcher started with its standard streams closed: the log file must
// not take the number of standard error and so get every line twice (or
// another file get the log's lines).
TEST(OrbelStart, ClosedStandardStreamsLeaveTheLogWhole) {
  for (bool second : {false, true}) {
    OrbelHome home;
    home.make_root();
    std::optional<HeldLock> lock;
    if (second) lock.emplace(home.root() / "launcher.lock");
    // The shell takes ORBEL_EXE as $0 and closes descriptors 0, 1 and 2. Its exec keeps the
    // process number, so SIGTERM and the exit code belong to the launcher itself.
    OrbelResult r = run_orbel_stopped(home, {}, second ? "shows no window" : banner(home), {},
                                      {"/bin/sh", "-c", "exec \"$0\" --start <&- >&- 2>&-", ORBEL_EXE});
    const std::string log = read_text(home.log());
    const auto messages = log_messages(log);
    if (second) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(messages, (std::vector<std::string>{
                              "launcher: another launcher owns " + home.root().string() + "; exiting",
                              "launcher: the running launcher shows no window"}));
    } else {
      EXPECT_EQ(r.code, logged_exit_code(log)) << log;
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.front(), banner(home));
      // Every line once: the log did not take standard error's number.
      for (const auto& m : messages) EXPECT_EQ(std::count(messages.begin(), messages.end(), m), 1) << m;
    }
  }
}

}  // namespace
}  // namespace orbel::testing
