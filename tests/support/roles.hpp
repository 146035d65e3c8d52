#pragma once
// A test program can play a role for one of its own tests: the test starts
// another copy of the program with ORBEL_TEST_ROLE naming the role, and only
// in that copy is the role registered (as the one test "Role.{name}"), so
// no ordinary run lists it or reports it skipped. A role is a test body:
// its assertions decide the copy's exit code.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::testing {

inline constexpr const char* kRoleVariable = "ORBEL_TEST_ROLE";

bool add_role(const char* name, void (*body)());

// The command that runs this program in `role`: the program's path and the
// filter, and this process's environment with the role and `extra_env`
// ("NAME=value") added.
struct RoleCommand {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // NULL-terminated arrays over `args` and `env`, for execve.
  std::vector<char*> argv();
  std::vector<char*> envp();
};
RoleCommand role_command(std::string_view role, const std::vector<std::string>& extra_env = {});

// Registers the role named in the environment, if any; called by main.
void register_role_from_environment();

}  // namespace orbel::testing

#define ORBEL_TEST_ROLE(name)                                                                  \
  static void orbel_role_##name();                                                             \
  [[maybe_unused]] static const bool orbel_role_added_##name =                                 \
      ::orbel::testing::add_role(#name, &orbel_role_##name);                                   \
  static void orbel_role_##name()
