// The window's side of a second start, served the way the UI loop serves it
// (never waiting on a client), against the second start's own side and
// against raw bytes.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/single_instance.hpp"
#include "platform/launcher_window.hpp"
#include "platform/linux/unix_socket.hpp"
#include "platform/linux/window_socket.hpp"
#include "support/utf16.hpp"
#include "test_support.hpp"

namespace orbel::platform {
namespace {

using orbel::testing::TempFolder;
using orbel::testing::utf16le;
using testing_support::read_text;

// Half the ten seconds serve_until allows, so a single wait that gets stuck runs out and is
// reported before serving stops.
constexpr std::chrono::milliseconds kLimit{5000};

// Computed anew at every call, so each read or write of the raw client gets its own full five
// seconds rather than a share of one deadline.
SocketDeadline soon() { return std::chrono::steady_clock::now() + kLimit; }

// The id is derived from the text of the root, so the window and the second start agree on it only
// when both spell the path the same way.
LauncherWindowTarget target_of(const std::filesystem::path& root) { return {root, root_window_id(root.string())}; }

// What the window was handed, in order.
struct Received {
  std::vector<std::string> links;
  // One entry here and one in `contexts` for every activation, at the same index.
  std::vector<std::uint32_t> flags;
  std::vector<ActivationContext> contexts;

  // Takes every link but "pelora://no".
  WindowMessageHandlers handlers() {
    // The returned bool travels back to the client as the answer: true becomes byte 1, false byte
    // 0. The link is recorded before that decision, so refused links are listed too. The handlers
    // capture `this`, so the Received must stay in place while they are in use.
    return {[this](const std::string& link) {
              links.push_back(link);
              return link != "pelora://no";
            },
            [this](std::uint32_t flag, const ActivationContext& context) {
              flags.push_back(flag);
              contexts.push_back(context);
            }};
  }
};

// Serves as the UI loop does until `done` holds (a hang guard ends it after
// ten seconds).
void serve_until(LauncherWindowServer& server, const WindowMessageHandlers& handlers,
                 const std::function<bool()>& done) {
  // Running out raises no failure here; the expectations after the call show what didn't arrive.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < guard) {
    // Rebuilt every round, because serve() may change the set of handles the server wants watched.
    std::vector<pollfd> watched;
    for (platform::NativeHandle handle : server.handles()) watched.push_back({handle, POLLIN, 0});
    ::poll(watched.data(), watched.size(), 20);
    // Runs after a poll that timed out as well. `done` is set by another thread, which doesn't
    // wake poll, so the 20 ms timeout bounds how late the loop notices it.
    server.serve(handlers);
  }
}

Result<std::unique_ptr<LauncherWindowServer>> serve(const LauncherWindowTarget& target) {
  return serve_launcher_window(target, kLimit);
}

// The calls of the second start block until they are answered, so they run on a thread of their
// own while this one serves. Its results are plain bools, read only after the join; `done` is
// atomic because the serving loop reads it meanwhile.
TEST(WindowSocket, ASecondStartFindsItsWindowHandsItLinksAndAsksItToShow) {
  TempFolder dir;
  // The second is too long for a socket address.
  for (const std::filesystem::path& root : {dir / "Orbel", dir / std::string(120, 'r') / "Orbel"}) {
    SCOPED_TRACE(root.string());
    const LauncherWindowTarget target = target_of(root);
    auto server = serve(target);
    ASSERT_TRUE(server) << server.error().text;

    // Holds a two-byte and a four-byte UTF-8 character. The link crosses as UTF-16, where the
    // second one needs a surrogate pair, so both conversions are exercised.
    const std::string link = "pelora://open/\xc3\xa9/\xf0\x9f\x98\x80";
    const ActivationContext context{"desktop-42-host-Orbel-0_TIME1234", "token-7"};
    // Each starts at the value that fails its expectation, so a step that never ran can't pass.
    // `refused` holds what hand_link returned: false is the refusal.
    bool other_root_found = true, found = false, taken = false, refused = true;
    std::atomic<bool> done{false};
    std::thread second_start([&] {
      // The folder is the right one and only the id differs, so the null result has to come from
      // comparing ids.
      other_root_found = find_launcher_window({root, target.root_id + 2}, kLimit) != nullptr;
      if (auto window = find_launcher_window(target, kLimit)) {
        found = true;
        taken = window->hand_link(link, kLimit);
        refused = window->hand_link("pelora://no", kLimit);
        window->ask_to_show(context, kLimit);
      }
      done = true;
    });
    Received got;
    // The activation is not answered: the second start may be done first.
    serve_until(**server, got.handlers(), [&] { return done && !got.flags.empty(); });
    second_start.join();

    EXPECT_FALSE(other_root_found) << "a window of another root is none";
    EXPECT_TRUE(found);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(refused);
    EXPECT_EQ(got.links, (std::vector<std::string>{link, "pelora://no"}));
    EXPECT_EQ(got.flags, std::vector<std::uint32_t>{kActivateFlag});
    EXPECT_EQ(got.contexts, std::vector<ActivationContext>{context});
  }
}

TEST(WindowSocket, AnswersWhatAClientSendsAndDropsWhatIsMalformedUnanswered) {
  // The lengths are given because the literals contain zero bytes, which would otherwise end the
  // string. Read little-endian, the first is flag 1.
  const std::string flag_one("\x01\x00\x00\x00", 4), flag_zero("\x00\x00\x00\x00", 4);
  // A UTF-16 unit takes two bytes, so half the limit in letters fills the payload to exactly the
  // limit.
  const std::string units_at_limit(kMaxLinkMessageBytes / 2, 'a');
  struct Case {
    const char* what;
    std::string sent;
    std::string answer;  // what the client reads before the window closes
    std::vector<std::string> links;
    std::vector<std::uint32_t> flags;
  };
  // A frame is an eight-byte header and then the payload. Cutting at 8 leaves the header alone, at
  // 5 a part of it, and at 10 the header with one of the three units of "pel". The expected answer
  // is one byte, or empty where the window closes without answering.
  const Case cases[] = {
      {"a link at the size limit", encode_window_message(kLinkMessageTag, utf16le(std::u16string(units_at_limit.begin(), units_at_limit.end()))),
       std::string(1, '\1'), {units_at_limit}, {}},
      {"a refused link", encode_window_message(kLinkMessageTag, utf16le(u"pelora://no")), std::string(1, '\0'),
       {"pelora://no"}, {}},
      {"a link above the size limit, refused before its payload came",
       encode_window_message(kLinkMessageTag, std::string(kMaxLinkMessageBytes + 2, 'a')).substr(0, 8),
       std::string(1, '\0'), {}, {}},
      {"an odd byte count, cut to whole units", encode_window_message(kLinkMessageTag, utf16le(u"pel") + "x"),
       std::string(1, '\1'), {"pel"}, {}},
      {"a lone surrogate, replaced", encode_window_message(kLinkMessageTag, utf16le(u"p") + std::string("\x00\xd8", 2)),
       std::string(1, '\1'), {"p\xef\xbf\xbd"}, {}},
      {"a link cut short", encode_window_message(kLinkMessageTag, utf16le(u"pel")).substr(0, 10), "", {}, {}},
      {"a header cut short", encode_window_message(kActivateMessageTag, flag_one).substr(0, 5), "", {}, {}},
      {"an activation", encode_window_message(kActivateMessageTag, flag_one), "", {}, {1}},
      {"an activation with another flag", encode_window_message(kActivateMessageTag, flag_zero), "", {}, {0}},
      {"an activation of another size", encode_window_message(kActivateMessageTag, std::string("\x01\x00", 2)), "",
       {}, {}},
      {"another tag", encode_window_message(0x41424344, flag_one), "", {}, {}},
  };

  TempFolder dir;
  const LauncherWindowTarget target = target_of(dir / "Orbel");
  auto server = serve(target);
  ASSERT_TRUE(server) << server.error().text;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays if the connection, the hello line or the sending fails, and equals no expected answer,
    // so it can't be mistaken for a close without an answer.
    std::string answer = "no connection";
    std::atomic<bool> done{false};
    std::thread client([&] {
      // The window speaks first: its hello line has to be taken off the stream, or it would be
      // read as the answer.
      if (auto stream = UnixStream::connect(target.root / kLauncherWindowSocket);
          stream && stream->read_line(kMaxHelloBytes, soon()) && stream->write_all(c.sent, soon())) {
        // The end of the client's bytes shows a cut frame as one.
        ::shutdown(stream->native(), SHUT_WR);
        // An answer is one byte at most. Asking for two makes the read last until the window
        // closes and would show a surplus byte.
        if (auto read = stream->read_exact(2, soon())) answer = *read;
      }
      done = true;
    });
    Received got;
    serve_until(**server, got.handlers(), [&] { return done.load(); });
    client.join();

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(got.links, c.links);
    EXPECT_EQ(got.flags, c.flags);
  }
}

TEST(WindowSocket, ServingReplacesASocketLeftBehindAndNothingElse) {
  TempFolder dir;
  const LauncherWindowTarget target = target_of(dir / "Orbel");
  const std::filesystem::path socket = target.root / kLauncherWindowSocket;
  {
    // Leaving this block destroys the server but not its socket file, the same state a crashed
    // launcher leaves.
    auto crashed = serve(target);
    ASSERT_TRUE(crashed) << crashed.error().text;
  }
  ASSERT_TRUE(std::filesystem::is_socket(socket)) << "a launcher that ends leaves its socket file";
  EXPECT_EQ(find_launcher_window(target, kLimit), nullptr) << "nobody serves a socket left behind";

  auto next = serve(target);
  ASSERT_TRUE(next) << "a socket left behind must not keep the next launcher's window from serving";
  std::atomic<bool> done{false};
  bool found = false;
  std::thread second_start([&] {
    found = find_launcher_window(target, kLimit) != nullptr;
    done = true;
  });
  Received got;
  serve_until(**next, got.handlers(), [&] { return done.load(); });
  second_start.join();
  EXPECT_TRUE(found);
  // Ends the serving window, so the failure expected below is due to the file in the socket's
  // place and not to a window still serving.
  next->reset();

  std::filesystem::remove(socket);
  // An ordinary file with text in it: serving has to fail and leave the text as it was.
  std::ofstream(socket) << "keep";
  EXPECT_FALSE(serve(target));
  EXPECT_EQ(read_text(socket), "keep");
}

}  // namespace
}  // namespace orbel::platform
