#pragma once
// The bun runtime and the engine an application tree pins, placed under the
// install root's runtimes folder and reused while they still match their pins.
// Versions sit side by side; old ones are never removed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "install/pinned_download.hpp"
#include "core/engine_runtime.hpp"
#include "install/install_context.hpp"

namespace orbel {

// Executable names on this system.
inline constexpr std::string_view kBunExecutable = "bun";
inline constexpr std::string_view kEngineExecutable = "pelora-engine";

// The bun executable for `tree`: an explicit one from the options, or the
// pinned version, fetched when missing or no longer matching its member pin.
Result<std::filesystem::path> ensure_bun(InstallContext& context, const std::filesystem::path& tree,
                                         const FetchSettings& fetch = {});

// The engine executable for `tree`, accepted by its hash record or fetched
// again.
Result<EngineRuntime> ensure_engine(InstallContext& context, const std::filesystem::path& tree,
                                    const FetchSettings& fetch = {});

// The runtime executables already placed for `tree` that the two calls above
// would hash to reuse them, so a start can hash them ahead.
std::vector<std::filesystem::path> placed_runtime_files(const InstallContext& context,
                                                         const std::filesystem::path& tree);

// True for the name an archive of bun or the engine has in the runtimes
// folder while it is unpacked; it is removed once unpacked.
bool is_runtime_archive_name(std::string_view file_name);

// The hash record written beside a placed engine: its archive pin and its own
// digest, one per line.
std::string engine_hash_record(std::string_view archive_pin, std::string_view exe_digest);

}  // namespace orbel
