// The main of every test program: GoogleTest, plus the role a copy of the
// program was started to play. A test program that makes a job is also its
// keeper, as the launcher is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/job.hpp"
#include "support/roles.hpp"

// Static initializers made by the role macro fill a table of names and bodies before main runs. A
// test uses role_command to build the arguments and environment for a second copy of this program.
// In that copy, main finds the role in the environment and registers it before RUN_ALL_TESTS, so
// the filter selects it.
extern char** environ;

namespace orbel::testing {
namespace {

// A function-local static exists by its first use, whichever source file's initializer calls
// add_role first.
std::map<std::string, void (*)()>& roles() {
  static std::map<std::string, void (*)()> table;
  return table;
}

class RoleTest : public ::testing::Test {
 public:
  explicit RoleTest(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

// The pointers aim into the strings themselves, so `texts` must stay alive and unchanged until
// execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool add_role(const char* name, void (*body)()) {
  // With a duplicate name, emplace keeps the first body.
  roles().emplace(name, body);
  return true;
}

std::vector<char*> RoleCommand::argv() { return pointers(args); }
std::vector<char*> RoleCommand::envp() { return pointers(env); }

RoleCommand role_command(std::string_view role, const std::vector<std::string>& extra_env) {
  RoleCommand command;
  // The link is resolved here because "/proc/self/exe" would mean unshare once that runs the
  // command.
  command.args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=Role." + std::string(role)};
  const std::string prefix = std::string(kRoleVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited role is dropped, since getenv could find it before the new one.
    if (!std::string_view(*e).starts_with(prefix)) command.env.emplace_back(*e);
  }
  command.env.push_back(prefix + std::string(role));
  command.env.insert(command.env.end(), extra_env.begin(), extra_env.end());
  return command;
}

void register_role_from_environment() {
  const char* name = std::getenv(kRoleVariable);
  if (name == nullptr) return;
  auto it = roles().find(name);
  if (it == roles().end()) return;
  void (*body)() = it->second;
  ::testing::RegisterTest("Role", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> ::testing::Test* { return new RoleTest(body); });
}

}  // namespace orbel::testing

int main(int argc, char** argv) {
  orbel::platform::run_job_keeper_if_started_as_one(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  orbel::testing::register_role_from_environment();
  return RUN_ALL_TESTS();
}
