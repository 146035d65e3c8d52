#pragma once
// A small disk for a test: a tmpfs mounted in a user and mount namespace of
// the test's own, which needs no privilege where the machine allows such
// namespaces. The test program plays a role (support/roles.hpp) inside that
// namespace, where it mounts the disk and runs out of room on it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.hpp"
#include "platform/child_process.hpp"
#include "support/roles.hpp"

namespace orbel::testing {

// Whether a tmpfs can be mounted at `folder` in a namespace of this user's
// own; a machine may forbid it.
inline bool can_mount_small_disk(const std::filesystem::path& folder) {
  platform::ChildSpec probe;
  probe.argv = {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=64k orbel-probe \"$0\"",
                folder.string()};
  probe.env = {"PATH=/usr/bin:/bin"};
  auto can = platform::run_child(probe);
  return can && can->status.kind == ExitStatus::kExited && can->status.code == 0;
}

// Runs this program in `role` inside a user and mount namespace of its own.
inline Result<platform::ChildResult> run_role_in_own_mounts(std::string_view role,
                                                            const std::vector<std::string>& extra_env) {
  const RoleCommand command = role_command(role, extra_env);
  platform::ChildSpec spec;
  spec.argv = {"/usr/bin/unshare", "-rm"};
  spec.argv.insert(spec.argv.end(), command.args.begin(), command.args.end());
  spec.env = command.env;
  return platform::run_child(spec);
}

}  // namespace orbel::testing
