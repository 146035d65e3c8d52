#pragma once
// The engine's process: its job, its spawn and the end of its record.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/engine_process.hpp"
#include "supervise/containment.hpp"
#include "supervise/engine_env.hpp"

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

Result<EngineChild> spawn_in_job(const SpawnCommand& command, const ChannelStarter& channel);

void apply_job_limits();
std::vector<std::uint32_t> engine_job_pids();
void drop_engine_child(EngineChild& child);
void set_own_programs(const std::vector<std::filesystem::path>& folders,
                      const std::vector<std::filesystem::path>& executables);
bool compare_env_keys(const EnvEntry& a, const EnvEntry& b);
std::filesystem::path engine_exe_path(const std::filesystem::path& engine_folder);

// The "NAME=value" block of an environment: empty names and names with "="
// past the first byte dropped, the last of names equal ignoring ASCII case
// kept, sorted with compare_env_keys.
std::vector<std::string> environment_block(const EnvList& env);
// The show mode a quiet launch asks for, from PELORA_LAUNCH_QUIET.
std::optional<int> quiet_show_mode(const EnvList& env);

// Process-wide job state.
std::atomic<bool>& job_armed();
JobHandle launcher_job();  // none before the first spawn that made one

// Set while this launcher holds what a previous launcher handed over; its own
// job then never ends the engine when the launcher ends.
std::atomic<bool>& holding_hand_over();
// The job handed over by the launcher that started this one, armed and
// disarmed with the launcher's own; none when nothing was handed over.
void set_held_job(JobHandle job);
JobHandle held_job();

// The own-program lists as the classifier reads them.
struct OwnPrograms {
  std::vector<std::string> folders;
  std::vector<std::string> executables;
};
OwnPrograms own_programs();

}  // namespace orbel
