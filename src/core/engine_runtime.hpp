#pragma once
// The engine a start runs, as the install placed it and the start flow runs it.

#include <filesystem>
#include <string>

namespace orbel {

struct EngineRuntime {
  std::filesystem::path exe;
  std::string version;  // "local" for an explicit executable
};

}  // namespace orbel
