// What a benchmark reads of its own process: its peak resident memory, the CPU it has
// taken and its page faults, all since it started.
#pragma once

namespace vantrel_bench {

// The largest resident set the process has had, in MiB.
double peak_rss_mb();

// The process's user and system CPU in seconds, and its minor page faults.
struct ProcessCounters {
  double user = 0;
  double system = 0;
  double faults = 0;

  static ProcessCounters now();
};

}  // namespace vantrel_bench
