#pragma once
// Starting one child of the runner: forked, its streams, folder and signals
// set up, and held before its program runs until it is in the job of the
// launcher's children, so that no child of the launcher runs on without it.

#include <sys/types.h>

#include "base/error.hpp"
#include "platform/child_process.hpp"
#include "platform/handle.hpp"

namespace orbel::platform {

class Job;

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

// Starts `spec`'s program; a captured stream goes to its pipe, made here.
// With a job, the child runs in a session of its own that the job holds;
// without, in a process group of its own. Fails with "{program}: {system
// error}" when the program can't run; the child is reaped then.
Result<pid_t> start_child(const ChildSpec& spec, Pipe& out, Pipe& err, Job* job);

}  // namespace orbel::platform
