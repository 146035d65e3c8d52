#pragma once
// The main every benchmark program shares: it runs the benchmarks as
// Google Benchmark's own main does, and ends with status 1 once any run
// reported an error (State::SkipWithError), so that a benchmark that stops
// measuring is a failed program and not a line in a table nobody reads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace orbel::bench {

// Passes everything on to the display reporter that --benchmark_format
// chooses, and keeps the names of the runs that ended in an error.
class ErrorRecordingReporter : public benchmark::BenchmarkReporter {
 public:
  ErrorRecordingReporter() : shown_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    shown_->ReportRuns(runs);
  }

  void Finalize() override { shown_->Finalize(); }

  const std::vector<std::string>& failed() const { return failed_; }

 private:
  // The library keeps the reporter it makes for the whole process.
  benchmark::BenchmarkReporter* shown_;
  std::vector<std::string> failed_;
};

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed().empty()) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%zu benchmark run(s) ended in an error:\n", reporter.failed().size());
  for (const std::string& line : reporter.failed()) std::fprintf(stderr, "  %s\n", line.c_str());
  return 1;
}

}  // namespace orbel::bench
