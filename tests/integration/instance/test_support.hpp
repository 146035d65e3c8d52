#pragma once
// A private folder per test and the launcher log written into it; shared
// by the instance and slots tests.

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace orbel::testing_support {

using testing::CapturedLog;
using testing::count_of;

inline std::string read_text(const std::filesystem::path& path) { return testing::read_file(path); }

}  // namespace orbel::testing_support
