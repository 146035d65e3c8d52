// What the launcher's window reads from a start's startup id and the message
// that ends the start on the desktop.

#include "platform/linux/startup_notification.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbel::platform {
namespace {

TEST(StartupNotification, TheTimeIsTheNumberAfterTheIdsLastTimeMark) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> time;
  };
  const Case cases[] = {
      {"metacity-1234-host-Orbel-0_TIME87654321", 87654321u},
      {"a_TIMEb-1_TIME42", 42u},
      {"x_TIME4294967295", 4294967295u},
      {"x_TIME4294967296", std::nullopt},          // past the server's clock
      {"x_TIME99999999999999999999", std::nullopt},  // far past it
      {"x_TIME0", std::nullopt},
      {"x_TIME", std::nullopt},
      {"x_TIME12a", std::nullopt},
      {"x_TIME-5", std::nullopt},
      {"x_TIME12_TIMEx", std::nullopt},  // only the last mark counts
      {"no-mark-1234", std::nullopt},
      {"x_time1234", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(startup_id_time(c.id), c.time);
  }
}

TEST(StartupNotification, TheRemoveMessageIsCutIntoNulPaddedPiecesEndingInANul) {
  auto joined = [](const std::vector<StartupInfoChunk>& chunks) {
    std::string out;
    for (const auto& chunk : chunks) out.append(chunk.data(), chunk.size());
    return out;
  };
  // "remove: ID=" is 11 bytes: an id of 8 fills the first piece but for its
  // NUL, one of 9 pushes the NUL into a piece of its own.
  struct Case {
    std::string id;
    std::size_t pieces;
  };
  for (const Case& c : {Case{"abcdefgh", 1}, Case{"abcdefghi", 2}, Case{std::string(255, 'i'), 14}}) {
    SCOPED_TRACE(c.id);
    const auto chunks = startup_remove_chunks(c.id);
    ASSERT_EQ(chunks.size(), c.pieces);
    const std::string message = "remove: ID=" + c.id;
    std::string expected = message;
    expected.resize(c.pieces * kStartupInfoChunkBytes, '\0');
    EXPECT_EQ(joined(chunks), expected);
  }
}

}  // namespace
}  // namespace orbel::platform
