#pragma once
// The system programs the install runs, by full path: never looked up through
// PATH or taken from the environment. Tests construct the record with other
// paths.

#include <filesystem>

namespace orbel::platform {

struct ToolPaths {
  std::filesystem::path curl;
  std::filesystem::path tar;
};

ToolPaths system_tool_paths();

}  // namespace orbel::platform
