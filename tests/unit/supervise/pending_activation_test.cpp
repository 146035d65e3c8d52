/*
 * Checks what a focus request does: it shows the window at once, or leaves an activation with a
 * token for the running engine, while its links go into a separate queue. on_focus_request fills
 * this state, take_pending_activation empties it one step at a time, and focus_request_line turns
 * what was taken into a line of JSON. The argument of take_pending_activation says whether a link
 * may be taken too.
 */
#include "core/pending_activation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbel {
namespace {

// The queue and the slot are process-wide; every test starts from empty.
class PendingActivationTest : public ::testing::Test {
 protected:
  // Passing true takes links as well as an activation, so the loop ends only when both are gone.
  // TearDown runs the same steps, so nothing leaks into a later test.
  void SetUp() override {
    set_engine_running(false);
    while (take_pending_activation(true)) {
    }
  }
  void TearDown() override { SetUp(); }

  // Counts the calls of show, which is how a test tells a shown window from a hidden one.
  int shown = 0;
  std::function<void()> show = [this] { ++shown; };
};

std::string link(int i) { return "pelora://open/" + std::to_string(i); }

// A missing token comes back as an empty string, and focus_request_line leaves an empty token out
// of the line.
TEST_F(PendingActivationTest, SecondStartWhileEngineRunsLeavesAnActivationAndKeepsWindowHidden) {
  set_engine_running(true);
  on_focus_request(true, std::nullopt, {}, show);
  EXPECT_EQ(shown, 0);
  auto taken = take_pending_activation(false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "");
  EXPECT_FALSE(taken->link);
  EXPECT_EQ(focus_request_line(taken->token, taken->link), "{\"op\":\"focus\"}\n");
  EXPECT_FALSE(take_pending_activation(true)) << "an activation is consumed once";
}

// The token "tok" is lost here: with no engine running the window is shown directly, and the link
// taken later carries an empty token.
TEST_F(PendingActivationTest, WithoutARunningEngineTheWindowIsShownAndNothingIsPending) {
  on_focus_request(true, std::string("tok"), {link(1)}, show);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(take_pending_activation(false));
  // The link waits for the next engine.
  auto taken = take_pending_activation(true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "");
  EXPECT_EQ(taken->link, link(1));
}

// The first argument marks a request from a second start. When it is false the window is shown
// whatever the engine flag says, and no activation is left.
TEST_F(PendingActivationTest, ARequestNotFromASecondStartShowsTheWindowEvenWithAnEngine) {
  set_engine_running(true);
  on_focus_request(false, std::nullopt, {}, show);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(take_pending_activation(true));
}

// Of 20 links offered, link(16) to link(19) are dropped, as the newest lose when the queue is
// full. The requeued one is put in front without being held to the limit, hence 17.
TEST_F(PendingActivationTest, QueueKeepsSixteenInOrderAndRequeueGoesToTheFrontPastTheLimit) {
  std::vector<std::string> links;
  for (int i = 0; i < 20; ++i) links.push_back(link(i));
  on_focus_request(false, std::nullopt, links, show);
  requeue_link("pelora://again");
  std::vector<std::string> got;
  while (auto taken = take_pending_activation(true)) got.push_back(*taken->link);
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got.front(), "pelora://again");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i + 1], link(i));
}

// link(1) comes back ahead of link(2), so putting a link back doesn't change the order.
TEST_F(PendingActivationTest, ARequeuedLinkIsTheNextTaken) {
  on_focus_request(false, std::nullopt, {link(1), link(2)}, show);
  auto first = take_pending_activation(true);
  ASSERT_TRUE(first && first->link);
  requeue_link(*first->link);
  auto again = take_pending_activation(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->link, link(1));
}

// Activation and link are independent: taking with false can hand out the activation while the
// link stays queued for a later take with true.
TEST_F(PendingActivationTest, NoLinkIsTakenWithoutPermission) {
  on_focus_request(false, std::nullopt, {link(1)}, show);
  EXPECT_FALSE(take_pending_activation(false));
  set_engine_running(true);
  on_focus_request(true, std::nullopt, {}, show);
  auto taken = take_pending_activation(false);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->link) << "the link stays queued";
  EXPECT_TRUE(take_pending_activation(true));
}

// The scheme part is 9 bytes long, so 4088 letters give 4097 bytes, one too many, and 4087 give
// exactly 4096. Just the last two entries get through, in the order offered.
TEST_F(PendingActivationTest, OnlyForwardableLinksAreQueued) {
  const std::vector<std::string> offered = {
      "PELORA://open/x",              // upper-case scheme
      "pelora://open x",              // a space
      "pelora://tab\there",           // a control byte
      "pelora://del\x7f",             // DEL
      "pelora://" + std::string(4096 - 9 + 1, 'a'),  // 4097 bytes
      "https://example.com",
      "pelora://",                     // the scheme alone is accepted
      "pelora://" + std::string(4096 - 9, 'b'),  // exactly 4096 bytes
  };
  on_focus_request(false, std::nullopt, offered, show);
  std::vector<std::string> got;
  while (auto taken = take_pending_activation(true)) got.push_back(*taken->link);
  EXPECT_EQ(got, (std::vector<std::string>{offered[6], offered[7]}));
}

// A refused token is replaced by an empty one, but the activation itself is kept. 255 bytes is the
// longest accepted length.
TEST_F(PendingActivationTest, TokensOutsideTheAllowedBytesAreDropped) {
  set_engine_running(true);
  struct Case {
    std::string token;
    std::string kept;
  };
  const Case cases[] = {
      {"abc-123", "abc-123"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), ""},
      {"has space", ""},
      {"back\\slash", ""},
      {"quo\"te", ""},
      {"caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    on_focus_request(true, c.token, {}, show);
    // Taking the activation in each round empties the slot, so a later case can't pass on an
    // earlier token.
    auto taken = take_pending_activation(false);
    ASSERT_TRUE(taken) << c.token;
    EXPECT_EQ(taken->token, c.kept) << c.token;
  }
  EXPECT_EQ(shown, 0);
}

// An absent token or link leaves its key out altogether, and each line ends with a line break.
TEST(FocusRequestLine, KeysInOrderAndEscaped) {
  EXPECT_EQ(focus_request_line(std::string("t0k"), std::string("pelora://a")),
            "{\"op\":\"focus\",\"token\":\"t0k\",\"url\":\"pelora://a\"}\n");
  EXPECT_EQ(focus_request_line(std::string(""), std::nullopt), "{\"op\":\"focus\"}\n");
  EXPECT_EQ(focus_request_line(std::nullopt, std::string("pelora://q\"\\")),
            "{\"op\":\"focus\",\"url\":\"pelora://q\\\"\\\\\"}\n");
  // Bytes that are not UTF-8 never stop the line from being built.
  EXPECT_EQ(focus_request_line(std::nullopt, std::string("pelora://\xff")),
            "{\"op\":\"focus\",\"url\":\"pelora://\xef\xbf\xbd\"}\n");
}

// The setter returns the old value, so a caller can tell whether its call changed the flag.
TEST(EngineRunningFlag, ExchangeGivesThePreviousValue) {
  set_engine_running(false);
  EXPECT_FALSE(set_engine_running(true));
  EXPECT_TRUE(engine_running());
  EXPECT_TRUE(set_engine_running(false));
  EXPECT_FALSE(engine_running());
}

}  // namespace
}  // namespace orbel
