#pragma once
// A folder that refuses new entries also to a test run by root: the folder
// loses its write bits, and the calling thread its right to write past them
// (CAP_DAC_OVERRIDE) while the guard lives. Capabilities belong to a thread,
// so other threads of the test keep theirs.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace orbel::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    ok_ = ::chmod(folder_.c_str(), 0555) == 0 && ::syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    dropped_ = ok_ && ::syscall(SYS_capset, &header_, reduced) == 0;
    // The one proof that counts: nothing can be made there now.
    const std::filesystem::path probe = folder_ / ".read-only-probe";
    ok_ = dropped_ && ::mkdir(probe.c_str(), 0700) != 0;
    if (!ok_) ::rmdir(probe.c_str());
  }
  ~ReadOnlyFolder() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    ::chmod(folder_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False when the folder still takes new entries: the test cannot stand.
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool ok_ = false;
};

}  // namespace orbel::testing
