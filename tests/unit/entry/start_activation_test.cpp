// How a start may come forward on the desktop, used once: the start's own
// startup id and token go to its first window or its first engine, never to
// both and never twice; later engine starts the user asked for get an id of
// the launcher's own, timed by the user's last input, and the others none.

#include "core/start_activation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orbel {
namespace {

constexpr std::uint32_t kPid = 4242;

TEST(StartActivation, EachStartsIdIsUsedOnce) {
  enum class Step { kWindow, kInput, kEngineAsked, kEngineUnasked };
  struct Taken {
    std::string id;
    std::string token;
    bool operator==(const Taken&) const = default;
  };
  struct Case {
    const char* name;
    platform::ActivationContext given;
    std::vector<Step> steps;
    std::vector<Taken> taken;  // what each window or engine step took, in order
  };
  using enum Step;
  const platform::ActivationContext id_and_token{"desk-3-host-Orbel-0_TIME700", "tok"};
  const Case cases[] = {
      {"a warm start: the first engine gets both unchanged, a relaunch nothing",
       id_and_token,
       {kEngineAsked, kEngineUnasked},
       {{"desk-3-host-Orbel-0_TIME700", "tok"}, {}}},
      {"the window first: the engines get ids of their own, timed by the start",
       id_and_token,
       {kWindow, kEngineAsked, kEngineAsked},
       {{"desk-3-host-Orbel-0_TIME700", ""}, {"orbel-4242-1_TIME700", ""}, {"orbel-4242-2_TIME700", ""}}},
      {"input in the window times the next start",
       id_and_token,
       {kWindow, kInput, kEngineAsked},
       {{"desk-3-host-Orbel-0_TIME700", ""}, {"orbel-4242-1_TIME900", ""}}},
      {"a relaunch no user asked for gets nothing, one after a click its time",
       id_and_token,
       {kEngineAsked, kEngineUnasked, kInput, kEngineAsked},
       {{"desk-3-host-Orbel-0_TIME700", "tok"}, {}, {"orbel-4242-3_TIME900", ""}}},
      {"the window comes after the engine took the id: nothing for it",
       id_and_token,
       {kEngineAsked, kWindow},
       {{"desk-3-host-Orbel-0_TIME700", "tok"}, {}}},
      {"a start with neither: nothing until the user works in the window",
       {},
       {kWindow, kEngineAsked, kInput, kEngineAsked},
       {{}, {}, {"orbel-4242-2_TIME900", ""}}},
      {"a token alone is not passed on twice",
       {"", "tok"},
       {kEngineAsked, kEngineAsked},
       {{"", "tok"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartActivation activation(c.given);
    std::uint64_t generation = 0;
    std::vector<Taken> taken;
    for (Step step : c.steps) {
      switch (step) {
        case kWindow:
          taken.push_back({activation.take_for_window(), ""});
          break;
        case kInput:
          activation.note_input(900);
          break;
        case kEngineAsked:
        case kEngineUnasked: {
          const auto given = activation.for_engine(kPid, ++generation, step == kEngineAsked);
          taken.push_back({given.startup_id, given.activation_token});
          break;
        }
      }
    }
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(StartActivation, TheStartsIdAndTokenLeaveTheEnvironmentAsTheyAreTaken) {
  ::setenv("DESKTOP_STARTUP_ID", "desk-1_TIME5", 1);
  ::setenv("XDG_ACTIVATION_TOKEN", "bad token", 1);
  const platform::ActivationContext taken = take_activation_from_environment();
  EXPECT_EQ(taken.startup_id, "desk-1_TIME5");
  EXPECT_EQ(taken.activation_token, "") << "a value with a space is no activation field";
  EXPECT_FALSE(platform::get_env("DESKTOP_STARTUP_ID")) << "no child inherits it";
  EXPECT_FALSE(platform::get_env("XDG_ACTIVATION_TOKEN"));
}

}  // namespace
}  // namespace orbel
