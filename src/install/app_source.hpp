#pragma once
// The owner of the application's git remote, which names its release
// namespace: read from a remote address, or asked of the backend's
// app-source bootstrap as the last resort (never in this edition: the
// install always sets a source).

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Writes the owner of a remote address such as "https://host/owner/repo.git"
// into `out` (NUL-terminated) and gives 1; 0 with an empty `out` otherwise.
int git_remote_owner(const char* address, char* out, std::size_t size) noexcept;
}

namespace orbel {

std::optional<std::string> remote_owner(std::string_view address);

struct AppSourceCacheEntry {
  std::string base;
  std::string manifest;
  std::optional<std::string> owner;
};

// The backends that answered in this process; entries are only added.
class AppSourceCache {
 public:
  std::optional<AppSourceCacheEntry> find(const std::string& base) const;
  void add(AppSourceCacheEntry entry);

 private:
  mutable std::mutex mutex_;
  std::vector<AppSourceCacheEntry> entries_;
};

AppSourceCache& process_app_source_cache();

struct AppSourceRequest {
  std::filesystem::path curl = "/usr/bin/curl";
  // Entries added to the launcher's environment for curl (tests: CURL_CA_BUNDLE).
  std::vector<std::string> extra_env;
  // LauncherConfig's published flag; 0 in this edition.
  int published = 0;
  AppSourceCache* cache = nullptr;  // null: the process's cache
};

// The maker's production backend, compared for the built-in fallback owner.
inline constexpr std::string_view kProductionBackend = "https://backend.pelora.app/launcher/production/desktop01";

std::optional<std::string> bootstrap_app_source(const std::string& backend, const AppSourceRequest& request = {});

}  // namespace orbel
