#pragma once
// What the self-update road reads from outside itself: the launcher's built-in
// settings, the tool paths, the child environment, the trust provider, the
// launcher's own variables and the time limits. The defaults are the running
// launcher's; tests build their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/code_signature.hpp"
#include "platform/tool_paths.hpp"

namespace orbel {

// Looks up one of the launcher's variables: the raw value, or none when unset.
using VariableLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct UpdateSettings {
  std::uint32_t running_version = 0;
  std::string release_base_url;    // built-in release host, no trailing "/"
  std::string pinned_release_key;  // base64 of the hybrid release key; empty: none pinned
  std::string expected_publisher;  // empty: the built-in publisher name
  platform::ToolPaths tools = platform::system_tool_paths();
  std::vector<std::string> child_env;  // the environment of curl and of version probes
  const platform::CodeSignatureVerifier* code_signatures = nullptr;  // null: the system's
  VariableLookup variable;                                           // null: nothing is set
  std::chrono::milliseconds probe_limit{15'000};
};

// The running launcher's settings and the process environment.
UpdateSettings default_update_settings();

// The variable's raw value when it is set and valid UTF-8.
std::optional<std::string> update_variable(const UpdateSettings& settings, const std::string& name);

const platform::CodeSignatureVerifier& code_signature_verifier(const UpdateSettings& settings);

}  // namespace orbel
