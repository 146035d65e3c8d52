#pragma once
// The private installation in the install root, made complete and consistent
// at every start: the launcher's own copy, its desktop entry, the counts-off
// marker, the carried model and bundle, the git tool kit, the first clone of
// the bundle into `app`, and slots.json naming the expected commit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/slots.hpp"
#include "install/desktop_entry.hpp"
#include "install/install_payload.hpp"
#include "install/install_context.hpp"

namespace orbel {

// What the install calls outside itself; tests replace single members.
struct InstallServices {
  // 0: no other application's notification handler; 1: one; else: failed.
  std::function<int()> app_shortcut_present;
  // The desktop entry that starts `launcher`.
  std::function<DesktopEntryOutcome(const std::filesystem::path& launcher, const std::filesystem::path& root)>
      ensure_start_menu_shortcut;
  std::function<Result<std::filesystem::path>(InstallContext&)> ensure_git_toolkit;
  std::function<Result<std::filesystem::path>(InstallContext&, const std::filesystem::path& tree)>
      ensure_bun;
  // Called as each step begins (tests watch the order or end the process there).
  std::function<void(std::string_view step)> on_step;
};

// The desktop's folders and this system's tool kit and runtimes.
InstallServices default_install_services();

// The Slots record to start from (active: the expected commit, activePath:
// "app"), or the error text that ends the start. A step that failed because
// the disk is full gives one text that says so and names the root; a stop
// request ends the install between its steps with an error of the closed
// kind.
Result<Slots> ensure_installed(InstallContext& context, const InstallPayload& payload,
                               const InstallServices& services);
Result<Slots> ensure_installed(InstallContext& context);

// A carried resource kept at `path` under its pin; the resource is read only
// when the file is missing or differs.
Result<void> verify_and_save_resource(const InstallPayload& payload, std::uint16_t id,
                                      const std::filesystem::path& path, std::string_view pin);

// The first clone of the bundle into `app`, with its bun runtime and
// packages; gives the cloned commit.
Result<std::string> clone_bundle_app(InstallContext& context, const InstallPayload& payload,
                                     const InstallServices& services, const std::string& source,
                                     const std::filesystem::path& git);

// What the user reads when the install ran out of room in `root`.
std::string install_disk_full_text(const std::filesystem::path& root);

// "models/dictation/mirvel-2.5-{first 12 digits of the pin}.vmdl" under the root.
std::filesystem::path dictation_model_path(const std::filesystem::path& root, std::string_view model_pin);

}  // namespace orbel
