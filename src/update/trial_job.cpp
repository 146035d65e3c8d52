/*
 * Reads a job number from the environment, adopts that job and gives it to the LauncherJob; an
 * unset variable changes nothing, and an unusable value is logged and dropped.
 */
#include "update/trial_job.hpp"

#include <string>

#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/job.hpp"
#include "platform/process.hpp"

namespace orbel {

void take_trial_job(LauncherJob& launcher_job) {
  const std::optional<std::string> value = env_var_nonempty(std::string(kTrialJobVariable));
  // Unset before the value is judged, so processes started later don't inherit even a bad one.
  platform::unset_env(std::string(kTrialJobVariable));
  if (!value) return;
  const std::optional<std::uint64_t> number = parse_u64(*value);
  auto adopted = number && *number != 0 ? platform::Job::adopt(*number) : fail("not a handle");
  if (!adopted) {
    log_line("launcher: the job handed over isn't one; not using it");
    return;
  }
  launcher_job.hold(std::move(adopted->job));
  log_line("launcher: holding the job of the launcher that started this one (" + std::to_string(adopted->members) +
           " process(es) in it)");
}

}  // namespace orbel
