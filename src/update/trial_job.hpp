#pragma once
// The job a launcher hands down to the candidate it starts on trial.

#include <string_view>

#include "supervise/launcher_job.hpp"

namespace orbel {

// The variable that names the handed-down job.
inline constexpr std::string_view kTrialJobVariable = "PELORA_LAUNCHER_TRIAL_JOB";

// Takes up the job of the launcher that started this one, when one was
// handed down, as `launcher_job`'s held job; the variable is gone from the
// environment afterwards. Runs on the first thread, before any other thread
// exists.
void take_trial_job(LauncherJob& launcher_job);

}  // namespace orbel
