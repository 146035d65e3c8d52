// A second start hands its links to the running launcher's window socket.
// The window here is a small server of the test's own that speaks the
// protocol from the wire up.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/single_instance.hpp"
#include "core/time.hpp"
#include "support/utf16.hpp"
#include "test_support.hpp"

namespace orbel {
namespace {

using testing_support::CapturedLog;
using testing_support::count_of;
using testing::TempFolder;
using testing::utf16le;

constexpr int kNoAnswer = -1;

struct Received {
  std::string tag;
  std::string payload;
};

// Binds through the folder's descriptor, so a socket path of any length works.
int listen_at(const std::filesystem::path& socket_path) {
  std::filesystem::create_directories(socket_path.parent_path());
  const int folder = ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string short_path =
      "/proc/self/fd/" + std::to_string(folder) + "/" + socket_path.filename().string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, short_path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 16) == 0;
  ::close(folder);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_full(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The running launcher's window: sends its hello, reads one message per
// connection and answers each link from a script (1, 0, or no answer).
class FakeWindow {
 public:
  FakeWindow(std::filesystem::path socket_path, std::uint32_t hello_id, std::vector<int> answers)
      : socket_path_(std::move(socket_path)), hello_id_(hello_id), answers_(std::move(answers)) {
    listen_fd_ = listen_at(socket_path_);
    EXPECT_GE(listen_fd_, 0);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWindow() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::vector<Received> received() {
    std::lock_guard guard(mutex_);
    return received_;
  }
  // The activation message is not answered, so the sender may return before
  // this side has read it.
  std::vector<Received> received_at_least(std::size_t count) {
    std::unique_lock guard(mutex_);
    arrived_.wait_for(guard, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    std::size_t next_answer = 0;
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      const std::string hello = "PeloraLauncherWindow " + std::to_string(hello_id_) + "\n";
      (void)!::write(conn, hello.data(), hello.size());
      unsigned char header[8];
      if (read_full(conn, reinterpret_cast<char*>(header), 8)) {
        const std::uint32_t count = header[4] | (header[5] << 8) | (header[6] << 16) | (std::uint32_t(header[7]) << 24);
        std::string payload(count, '\0');
        if (read_full(conn, payload.data(), count)) {
          const std::string tag(reinterpret_cast<char*>(header), 4);
          {
            std::lock_guard guard(mutex_);
            received_.push_back({tag, payload});
          }
          arrived_.notify_all();
          if (tag == "PLNK") {
            const int answer = next_answer < answers_.size() ? answers_[next_answer] : 1;
            ++next_answer;
            if (answer == kNoAnswer) {
              char drain;
              while (::read(conn, &drain, 1) > 0) {
              }
            } else {
              const char byte = static_cast<char>(answer);
              (void)!::write(conn, &byte, 1);
            }
          }
        }
      }
      ::close(conn);
    }
  }

  std::filesystem::path socket_path_;
  std::uint32_t hello_id_;
  std::vector<int> answers_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
  std::atomic<int> connections_{0};
};

const std::string kActivation("\x01\x00\x00\x00", 4);

constexpr ForwardTiming kQuick{.search_seconds = 1.0, .search_pause_ms = 50, .answer_limit_ms = 300};

class Forwarding : public ::testing::Test {
 protected:
  TempFolder dir_;
  std::filesystem::path root_ = dir_.path() / "Orbel";
  std::filesystem::path socket_ = root_ / "run" / "launcher-window.sock";
  CapturedLog log_{dir_.path()};
  std::uint32_t id_ = root_window_id(root_.string());
  std::string owns_line_ = "launcher: another launcher owns " + root_.string() + "; showed its window";
};

TEST_F(Forwarding, DeliversEveryLinkThenAsksTheWindowToShowItself) {
  FakeWindow window(socket_, id_, {1, 1});
  forward_to_running_launcher(root_, {"pelora://open/a", "pelora://x/\xc3\xa9"}, kQuick);

  const auto got = window.received_at_least(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tag, "PLNK");
  EXPECT_EQ(got[0].payload, utf16le(u"pelora://open/a"));
  EXPECT_EQ(got[1].tag, "PLNK");
  EXPECT_EQ(got[1].payload, utf16le(u"pelora://x/\u00e9"));
  EXPECT_EQ(got[2].tag, "PACT");
  EXPECT_EQ(got[2].payload, kActivation);
  const std::string log = log_.text();
  EXPECT_EQ(count_of(log, owns_line_), 1) << log;
  EXPECT_EQ(count_of(log, "didn't take"), 0) << log;
}

TEST_F(Forwarding, TheActivationCarriesTheStartupIdAndTokenItWasStartedWith) {
  FakeWindow window(socket_, id_, {});
  const platform::ActivationContext activation{"desk-1-h-Orbel-0_TIME99", "tok"};
  forward_to_running_launcher(root_, {}, kQuick, activation);
  const auto got = window.received_at_least(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "PACT");
  // The flag, then each field as its 2-byte count and its bytes.
  EXPECT_EQ(got[0].payload, kActivation + std::string("\x17\x00", 2) + "desk-1-h-Orbel-0_TIME99" +
                                std::string("\x03\x00", 2) + "tok");
}

TEST_F(Forwarding, ReachesAWindowWhoseSocketPathIsTooLongForASocketAddress) {
  const std::filesystem::path root = dir_.path() / std::string(120, 'r') / "Orbel";
  const std::filesystem::path socket = root / "run" / "launcher-window.sock";
  ASSERT_GT(socket.string().size(), 108u);
  FakeWindow window(socket, root_window_id(root.string()), {1});
  forward_to_running_launcher(root, {"pelora://far"}, kQuick);
  const auto got = window.received_at_least(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, utf16le(u"pelora://far"));
}

TEST_F(Forwarding, ALinkRefusedOrNotAnsweredIsLoggedAndTheNextIsSent) {
  FakeWindow window(socket_, id_, {0, kNoAnswer, 1});
  forward_to_running_launcher(root_, {"pelora://one", "pelora://two", "pelora://three"}, kQuick);

  const auto got = window.received_at_least(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].payload, utf16le(u"pelora://three"));
  EXPECT_EQ(got[3].tag, "PACT");
  const std::string log = log_.text();
  EXPECT_EQ(count_of(log, "launcher: the running launcher didn't take the pelora:// link\n"), 2) << log;
  EXPECT_EQ(count_of(log, owns_line_), 1) << log;
}

TEST_F(Forwarding, AWindowThatShowsUpDuringTheSearchIsFound) {
  // Another root's window is there first; once the search has looked at it,
  // this root's window takes its place. The search's time is a hang guard.
  auto other = std::make_unique<FakeWindow>(socket_, root_window_id("/home/other/.local/share/Orbel"),
                                            std::vector<int>{});
  std::unique_ptr<FakeWindow> window;
  std::thread late([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (other->connections() < 1 && std::chrono::steady_clock::now() < until) sleep_ms(1);
    other.reset();
    std::filesystem::remove(socket_);
    window = std::make_unique<FakeWindow>(socket_, id_, std::vector<int>{1});
  });
  constexpr ForwardTiming kPatient{.search_seconds = 20.0, .search_pause_ms = 50, .answer_limit_ms = 5000};
  forward_to_running_launcher(root_, {"pelora://late"}, kPatient);
  late.join();
  EXPECT_EQ(window->received_at_least(2).size(), 2u);
  EXPECT_EQ(count_of(log_.text(), owns_line_), 1);
}

// Each way of there being no window of this root ends the same way: nothing
// is sent and the search gives up.
TEST_F(Forwarding, NoWindowOfThisRootWithinTheSearchTimeIsLogged) {
  enum Case { kNoSocket, kOtherRoot, kLeftBehindByACrash };
  for (Case c : {kNoSocket, kOtherRoot, kLeftBehindByACrash}) {
    SCOPED_TRACE(c);
    std::filesystem::remove_all(root_);
    std::unique_ptr<FakeWindow> window;
    if (c == kOtherRoot) {
      window = std::make_unique<FakeWindow>(socket_, root_window_id("/home/other/.local/share/Orbel"),
                                            std::vector<int>{});
    }
    if (c == kLeftBehindByACrash) ::close(listen_at(socket_));

    const std::string before = log_.text();
    forward_to_running_launcher(root_, {"pelora://nobody"}, kQuick);
    const std::string added = log_.text().substr(before.size());

    EXPECT_EQ(count_of(added, "launcher: the running launcher shows no window\n"), 1) << added;
    EXPECT_EQ(count_of(added, "launcher:"), 1) << added;
    if (window) {
      EXPECT_TRUE(window->received().empty());
      EXPECT_GE(window->connections(), 2) << "the search should look again until its time runs out";
    }
  }
}

TEST(RootWindowId, FoldsLetterCaseOfTheRootLikeTheRunningLauncher) {
  // Reference values computed independently (FNV-1a over lower-cased UTF-16 units, then OR 1).
  struct Case {
    const char* root;
    std::uint32_t id;
  } cases[] = {
      {"", 2166136261u},
      {"/home/eva/.local/share/Orbel", 1159421823u},
      {"/home/\xc3\x89VA/.local/share/Orbel", 711057219u},   // ÉVA
      {"/home/\xc3\xa9va/.local/share/Orbel", 711057219u},   // éva
      {"/root/\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", 2641077967u},  // ΣΟΦΙΑ
      {"/root/\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", 2641077967u},  // σοφια
      {"/x/\xc4\xb0", 2985314389u},          // İ lowers to two characters: kept
      {"/x/\xe1\xba\x9e", 3538872649u},      // ẞ lowers to ß
      {"/x/\xc3\x9f", 3538872649u},
      {"/x/\xf0\x9f\x98\x80", 1149311499u},  // a surrogate pair, unit by unit
      {"/x/\xc3\x97\xc3\xb7\xc3\x9e", 3380565473u},  // × and ÷ are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_window_id(c.root), c.id) << c.root;
    EXPECT_NE(root_window_id(c.root), 0u);
  }
}

TEST(FilterPeloraLinks, KeepsOnlyCleanLowerCaseLinksOfBoundedLength) {
  const std::string longest = "pelora://" + std::string(4096 - 9, 'a');
  const std::vector<std::string> in = {
      "pelora://",            // the scheme alone is long enough
      "PELORA://open",        // the scheme is case-sensitive
      "Pelora://open",
      "pelora://a b",         // a space
      "pelora://a\tb",        // a control byte
      "pelora://a\x7f",       // DEL
      "pelora:/x",            // not the scheme
      "pelora://\xc3\xa9",    // bytes above 0x7F are fine
      longest,
      longest + "a",          // one byte too long
      "pelora:/",             // too short
      "https://pelora://",
  };
  const std::vector<std::string> want = {"pelora://", "pelora://\xc3\xa9", longest};
  EXPECT_EQ(filter_pelora_links(in), want);
}

}  // namespace
}  // namespace orbel
