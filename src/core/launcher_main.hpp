#pragma once
// The launcher's start sequence, from the command line to the hand-over of
// the start to the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/install_root.hpp"
#include "core/options.hpp"
#include "core/single_instance.hpp"
#include "core/start_activation.hpp"
#include "platform/icon_image.hpp"

namespace orbel {

// What the start hands to the window and, through it, to the worker.
struct LaunchContext {
  LauncherLock lock;  // held for the life of the process
  InstallLayout layout;
  LaunchOptions options;
  std::string run_id;
  std::vector<std::string> links;
  std::optional<std::filesystem::path> git_exe;  // set by the install
  // How this start may come forward, shared by its window and its engine starts.
  std::shared_ptr<StartActivation> start_activation;
};

// "{pid}-{unix ms}": names one launcher run in records and logs.
std::string make_run_id(std::uint32_t pid, std::uint64_t unix_ms);

// Takes the start over once the lock is held: the window's thread and the
// worker. Kept out of this layer so that it knows no later one.
using UiThreadEntry = std::function<void(LaunchContext context)>;

// The hold process's whole life (the window's cover); its exit code.
using HoldWindowEntry = int (*)(const HoldWindow& args);

// Takes up the job a launcher hands down to the one it starts on trial.
using TakeTrialJob = std::function<void()>;

// The icon a refusal's dialog carries: the UI's choice, asked for only when
// a dialog is shown.
using DialogIcon = std::function<platform::WindowIcon()>;

// Runs the start sequence with the whole command line (the program first)
// and ends the process.
[[noreturn]] void launcher_main(std::span<const std::string> args, UiThreadEntry enter_ui,
                                HoldWindowEntry hold_window = nullptr, const TakeTrialJob& take_trial_job = {},
                                const DialogIcon& dialog_icon = {});

}  // namespace orbel
