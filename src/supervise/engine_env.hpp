#pragma once
// The engine's environment: the launcher's own minus what must not leak,
// followed by what tells the engine who started it and where things are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher_window.hpp"

namespace orbel {

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};
using EnvList = std::vector<EnvEntry>;

// What the environment is built from (the supervisor's state and the run's
// configuration).
struct EngineEnvInput {
  std::filesystem::path install_root;
  bool private_data = true;
  std::optional<std::string> source;  // the launch's "--source"
  std::string run_id;
  std::optional<std::filesystem::path> git_exe;
  std::optional<std::string> signer_public_key;  // present with a checkout signer
  std::optional<std::string> tree_key;
  std::string backend_url;
  std::filesystem::path tree_folder;
  std::string tree_ref;
  std::filesystem::path bun_exe;
  std::string release_base_url;
  std::uint64_t version = 0;
  bool published = false;
  // The owner of a git remote address; of the backend's app-source answer.
  std::function<std::optional<std::string>(std::string_view)> remote_owner;
  std::function<std::optional<std::string>(std::string_view)> bootstrap_app_source;
  // "NAME=value" entries in place of this process's environment.
  std::optional<std::vector<std::string>> environment;
  // How this engine may come forward (its startup id and activation
  // token), in place of any inherited; none: what the environment holds.
  std::optional<platform::ActivationContext> activation;
};

inline constexpr std::string_view kSupervisorToken = "orbel";

EnvList build_engine_env(const EngineEnvInput& input, std::uint64_t spawn_gen,
                         const std::filesystem::path& status_file, const std::string& pipe_name);

EnvList filter_inherited_env(const std::vector<std::string>& entries, bool key_file, bool private_data);
EnvList filter_inherited_env(bool key_file, bool private_data);

// Names are compared exactly: here http_proxy and HTTP_PROXY are two
// variables, and tools read one or the other.
void env_set(EnvList& env, std::string_view name, std::string_view value);
void env_remove(EnvList& env, std::string_view name);
void add_quiet_env(EnvList& env);

// The release namespace from the release files in the install root, the
// launcher's own variable and the checkout's git configuration.
std::optional<std::string> release_namespace(const EngineEnvInput& input,
                                             const std::optional<std::string>& own_namespace);

}  // namespace orbel
