#pragma once
// The engine's process: its job, its spawn and the end of its record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/engine_process.hpp"
#include "supervise/engine_env.hpp"
#include "supervise/launcher_job.hpp"
#include "supervise/process_group.hpp"

namespace orbel {

// The channel's records; the channel owns them.
struct PipeShared;
struct PipeConnection;

struct SpawnCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  EnvList environment;
  std::filesystem::path working_folder;
  std::string pipe_name;
};

// The channel's part of a spawn. `open` runs before any process exists and
// makes the run's channel; its failure fails the spawn. `start` runs once the
// engine runs, with its process id: it records the id and starts the
// listener. `stop` ends the channel when the record is dropped.
struct ChannelParts {
  std::shared_ptr<PipeShared> shared;
  std::shared_ptr<PipeConnection> first;
};
struct ChannelStarter {
  std::function<Result<ChannelParts>(const std::string& pipe_name, const JobHandle& job)> open;
  std::function<void(const std::shared_ptr<PipeShared>& shared, std::uint32_t engine_pid)> start;
  std::function<void(const std::shared_ptr<PipeShared>& shared)> stop;
};

struct EngineChild : ProcessGroup {
  std::optional<platform::OutputPipe> output;  // taken by the output copy
  std::shared_ptr<PipeShared> channel;         // taken out when the channel stops
  std::shared_ptr<PipeConnection> first_connection;
  std::function<void(const std::shared_ptr<PipeShared>&)> channel_stop;
  std::optional<int> show_mode;  // 7 minimised, 4 shown without activation
};

// Show modes asked by a quiet launch.
inline constexpr int kShowMinNoActive = 7;
inline constexpr int kShowNoActivate = 4;

// Starts the engine in `job`'s job, made at the first spawn; the child keeps
// `job` for its containment.
Result<EngineChild> spawn_in_job(const std::shared_ptr<LauncherJob>& job, const SpawnCommand& command,
                                 const ChannelStarter& channel);

void drop_engine_child(EngineChild& child);
bool compare_env_keys(const EnvEntry& a, const EnvEntry& b);
std::filesystem::path engine_exe_path(const std::filesystem::path& engine_folder);

// The "NAME=value" block of an environment: empty names and names with "="
// past the first byte dropped, the last of equal names kept, sorted with
// compare_env_keys.
std::vector<std::string> environment_block(const EnvList& env);
// The show mode a quiet launch asks for, from PELORA_LAUNCH_QUIET.
std::optional<int> quiet_show_mode(const EnvList& env);

}  // namespace orbel
