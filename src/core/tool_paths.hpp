#pragma once
// Where the system programs the launcher runs as children live. Built from the
// system's fixed places, never from the environment; tests construct another.

#include <filesystem>

namespace orbel {

struct ToolPaths {
  std::filesystem::path curl = "/usr/bin/curl";
  std::filesystem::path tar = "/usr/bin/tar";
};

}  // namespace orbel
