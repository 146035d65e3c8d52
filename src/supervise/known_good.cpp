/*
 * Marks a commit whose run stayed up in three places, in order: the slot record, a git ref and the
 * recovery record. No step depends on the one before, so a failed slot write still lets the others
 * go ahead. The recovery part changes a loaded copy, which counts only once it is saved.
 */
#include "supervise/known_good.hpp"

#include <algorithm>

#include "base/exit_status.hpp"
#include "core/install_root.hpp"
#include "core/log.hpp"
#include "core/slots_lock.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "supervise/recovery.hpp"
#include "supervise/run_decisions.hpp"

namespace orbel {

void mark_known_good(const KnownGoodInput& in, RecoveryCache& recovery) {
  auto written = write_known_good_slot(in.install_root, in.commit);
  if (!written) {
    log_line("supervisor: could not mark known-good: " + written.error().text);
  } else {
    log_line("supervisor: " + std::to_string(whole_seconds(in.stable_seconds)) +
             "s stable with ready; knownGood = " + short_commit(in.commit) + " (" + in.tree_ref +
             ")");
  }

  // The command runs in the `app` checkout, so a run of another tree must not move its ref.
  if (in.tree_ref == "app" && in.git_exe) {
    platform::ChildSpec git;
    git.argv = {in.git_exe->string(), "update-ref", "refs/pelora/known-good", in.commit};
    git.env = platform::environment_entries();
    git.cwd = InstallLayout{in.install_root}.app_dir();
    git.out.kind = platform::ChildOutput::kCapture;
    git.err.kind = platform::ChildOutput::kCapture;
    auto ran = platform::run_child(git);
    if (ran && ran->status.kind == ExitStatus::kExited && ran->status.code == 0) {
      log_line("supervisor: refs/pelora/known-good = " + short_commit(in.commit));
    }
  }

  Recovery record = load_recovery(recovery, in.install_root);
  // With the count gone, the next failed start is a first one again for decide_recovery, which
  // then starts the commit once more.
  record.tried.erase(in.commit);
  if (std::ranges::find(record.fled, in.commit) != record.fled.end()) {
    std::erase(record.fled, in.commit);
    log_line("recovery: " + short_commit(in.commit) +
             " reached stable; it no longer counts as a version that doesn't start");
  }
  // Times of another commit stay, as this run says nothing about them.
  if (record.exit75_window.commit == in.commit) record.exit75_window.times.clear();
  (void)save_recovery(recovery, record, in.install_root);
}

}  // namespace orbel
