// First starts of the built Orbel in awkward places: a root too deep for a
// socket address. Each must reach ready.

#include <gtest/gtest.h>

#include <string>

#include "e2e/entry/orbel_run.hpp"

namespace orbel::testing {
namespace {

constexpr auto kInstallLimit = std::chrono::seconds(120);
const std::string kReady = "supervisor: ready (channel)";

std::string log_of(const OrbelHome& home) { return read_text(home.log()); }

// A start that runs until it is ready, then is asked to stop: what every
// start after a broken one must manage.
void expect_start_reaches_ready(const OrbelHome& home, const std::map<std::string, std::string>& env = {}) {
  const std::size_t before = log_of(home).size();
  OrbelProcess next(home, {}, env);
  ASSERT_TRUE(wait_for([&] { return next.poll() || log_of(home).find(kReady, before) != std::string::npos; },
                       kInstallLimit))
      << log_of(home).substr(before);
  ASSERT_FALSE(next.poll()) << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(kInstallLimit), 0) << log_of(home).substr(before);
  EXPECT_EQ(read_text(home.root() / "orbel-install.txt"), "Orbel private Windows desktop 1");
}

// Without a runtime folder, a root this deep puts the run folder's socket
// past the longest socket address: the channel goes to a private folder in
// the temporary folder, which goes with the run.
TEST(LongRoot, WithoutARuntimeFolderReachesReady) {
  OrbelHome home(std::string(100, 'd'));
  ASSERT_GE(home.data().string().size(), 120u);
  expect_start_reaches_ready(home, {{"TMPDIR", home.dir().string()}});
  for (const auto& e : fs::directory_iterator(home.dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("orbel-")) << e.path();
  }
}

}  // namespace
}  // namespace orbel::testing
