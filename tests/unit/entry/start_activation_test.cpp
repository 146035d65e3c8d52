// How a start may come forward on the desktop, used once: the start's own
// startup id goes to its first window or its first engine, never to both and
// never twice; a token the window could not use goes to the first engine;
// later engine starts the user asked for get an id of the launcher's own,
// timed by the user's last input, and the others none.

#include "core/start_activation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orbel {
namespace {

constexpr std::uint32_t kPid = 4242;

// What one window or engine took.
struct Taken {
  std::string id;
  std::string token;
  bool operator==(const Taken&) const = default;
};

void PrintTo(const Taken& taken, std::ostream* out) { *out << "{\"" << taken.id << "\", \"" << taken.token << "\"}"; }

TEST(StartActivation, EachStartsIdIsUsedOnce) {
  enum class Step { kWindow, kInput, kEngineAsked, kEngineUnasked };
  struct Case {
    const char* name;
    platform::ActivationContext given;
    std::vector<Step> steps;
    std::vector<Taken> taken;  // what each window or engine step took, in order
  };
  using enum Step;
  const platform::ActivationContext id_and_token{"desk-3-host-Orbel-0_TIME700", "tok"};
  const platform::ActivationContext id_only{"desk-3-host-Orbel-0_TIME700", ""};
  const Case cases[] = {
      {"a warm start: the first engine gets both unchanged, a relaunch nothing",
       id_and_token,
       {kEngineAsked, kEngineUnasked},
       {{"desk-3-host-Orbel-0_TIME700", "tok"}, {}}},
      {"the window first: the engines get ids of their own, timed by the start",
       id_only,
       {kWindow, kEngineAsked, kEngineAsked},
       {{"desk-3-host-Orbel-0_TIME700", ""}, {"orbel-4242-1_TIME700", ""}, {"orbel-4242-2_TIME700", ""}}},
      {"input in the window times the next start",
       id_only,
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

// The launcher's window can use the startup id alone: what it did not use
// reaches the first engine unchanged, and a token that is the id under its
// other name is spent with it. The same start, with the window first or the
// engine first, then a later start the user asked for.
TEST(StartActivation, WhatTheWindowCannotUseGoesToTheFirstEngine) {
  struct Case {
    const char* name;
    platform::ActivationContext given;
    std::vector<Taken> window_first;  // the window, the first engine, the next engine
    std::vector<Taken> engine_first;  // the first engine, the window, the next engine
  };
  const std::string id = "desk-3-host-Orbel-0_TIME700";
  const Case cases[] = {
      {"an id alone",
       {id, ""},
       {{id, ""}, {"orbel-4242-1_TIME700", ""}, {"orbel-4242-2_TIME700", ""}},
       {{id, ""}, {}, {"orbel-4242-2_TIME700", ""}}},
      {"a token alone",
       {"", "tok"},
       {{}, {"", "tok"}, {}},
       {{"", "tok"}, {}, {}}},
      {"an id and a token of the same value",
       {id, id},
       {{id, ""}, {"orbel-4242-1_TIME700", ""}, {"orbel-4242-2_TIME700", ""}},
       {{id, id}, {}, {"orbel-4242-2_TIME700", ""}}},
      {"an id and another token",
       {id, "tok"},
       {{id, ""}, {"", "tok"}, {"orbel-4242-2_TIME700", ""}},
       {{id, "tok"}, {}, {"orbel-4242-2_TIME700", ""}}},
      {"neither",
       {},
       {{}, {}, {}},
       {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = [](StartActivation& activation, std::uint64_t generation) {
      const auto given = activation.for_engine(kPid, generation, true);
      return Taken{given.startup_id, given.activation_token};
    };
    {
      StartActivation activation(c.given);
      std::vector<Taken> taken;
      taken.push_back({activation.take_for_window(), ""});
      taken.push_back(engine(activation, 1));
      taken.push_back(engine(activation, 2));
      EXPECT_EQ(taken, c.window_first) << "the window first";
    }
    {
      StartActivation activation(c.given);
      std::vector<Taken> taken;
      taken.push_back(engine(activation, 1));
      taken.push_back({activation.take_for_window(), ""});
      taken.push_back(engine(activation, 2));
      EXPECT_EQ(taken, c.engine_first) << "the engine first";
    }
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
