/*
 * Fills UpdateSettings from the launcher's configuration and the process environment, and resolves
 * the two members that may be null.
 */
#include "update/update_settings.hpp"

#include "core/options.hpp"
#include "base/utf8.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace orbel {

UpdateSettings default_update_settings() {
  const LauncherConfig& config = launcher_config();
  UpdateSettings settings;
  settings.running_version = config.version;
  settings.release_base_url = config.release_base_url;
  settings.pinned_release_key = config.pinned_release_key;
  settings.expected_publisher = config.expected_publisher;
  // A snapshot: later changes to the environment don't show in it, while `variable` below asks
  // again at each lookup.
  settings.child_env = platform::environment_entries();
  settings.variable = [](const std::string& name) { return platform::get_env(name); };
  return settings;
}

std::optional<std::string> update_variable(const UpdateSettings& settings, const std::string& name) {
  if (!settings.variable) return std::nullopt;
  std::optional<std::string> value = settings.variable(name);
  // Callers can't tell invalid UTF-8 from an unset variable; an empty value does reach them.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

const platform::CodeSignatureVerifier& code_signature_verifier(const UpdateSettings& settings) {
  return settings.code_signatures != nullptr ? *settings.code_signatures
                                             : platform::system_code_signature_verifier();
}

}  // namespace orbel
