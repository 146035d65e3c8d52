#pragma once
// What the install reads and records of the start it serves, built by its
// caller: the root, the runtimes and source named on the command line, the
// git it settles on, where its progress and phases go, and the work a start
// does ahead for it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/answers_ahead.hpp"
#include "core/file_digests.hpp"
#include "core/install_root.hpp"

namespace orbel {

struct InstallContext {
  InstallLayout layout;
  // Runtimes named on the command line; none: the ones the tree pins.
  std::optional<std::string> bun;
  std::optional<std::string> engine_bin;
  // Where the application comes from; the install names its bundle here once
  // the tool kit is in place.
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  // The git every step runs; the install sets the tool kit's.
  std::optional<std::filesystem::path> git_exe;
  // The starting screen at `stage` between `from` and `to`; null: no window.
  std::function<void(std::string_view stage, double from, double to)> show_progress;
  // The phase of the open setup step; null: not recorded.
  std::function<void(std::string_view phase)> record_phase;
  // The big files of a start, hashed ahead while it does other work, and
  // git's answers asked ahead (under the git, folder and arguments asked).
  FileDigests digests;
  AnswersAhead<std::optional<std::string>> git_answers;
};

inline void show_install_progress(const InstallContext& context, std::string_view stage, double from, double to) {
  if (context.show_progress) context.show_progress(stage, from, to);
}

inline void record_install_phase(const InstallContext& context, std::string_view phase) {
  if (context.record_phase) context.record_phase(phase);
}

}  // namespace orbel
