// A program whose main never asks whether it was started as a job keeper.
// Making a job must fail at once here: a keeper started from this image
// would run this whole main again instead of keeping the job.
//
// Exit 0 with the error on standard output when making the job failed, 1
// when a job was made.

#include <cstdio>

#include "platform/job.hpp"

int main() {
  auto job = orbel::platform::Job::create();
  if (job) return 1;
  std::printf("%s\n", job.error().text.c_str());
  return 0;
}
