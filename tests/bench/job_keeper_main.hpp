#pragma once
// The main of a benchmark whose runs start children or the engine: those
// make a job, whose keeper is this program started in the keeper's role.

#include "bench/bench_main.hpp"
#include "platform/job.hpp"

namespace orbel::bench {

inline int run_benchmarks_as_job_maker(int argc, char** argv) {
  platform::run_job_keeper_if_started_as_one(argc, argv);
  return run_benchmarks(argc, argv);
}

}  // namespace orbel::bench
