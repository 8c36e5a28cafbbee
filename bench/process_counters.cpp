/*
 * Reads the process's own getrusage counters and converts them: the peak resident set to MiB, user
 * and system CPU time to seconds, and minor page faults to a double.
 */
#include "process_counters.hpp"

#include <sys/resource.h>

namespace vantrel_bench {

namespace {

rusage self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

double peak_rss_mb() {
  return static_cast<double>(self().ru_maxrss) / 1024.0;  // kilobytes on Linux
}

ProcessCounters ProcessCounters::now() {
  const rusage usage = self();
  return {seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt)};
}

}  // namespace vantrel_bench
