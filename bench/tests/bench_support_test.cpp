// The process counters the benchmarks report.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "process_counters.hpp"

namespace vantrel_bench {
namespace {

// In MiB and seconds: memory touched and CPU spent show in the counters at their size.
TEST(ProcessCounters, ReadMemoryInMebibytesAndCpuInSeconds) {
  const double peak_before = peak_rss_mb();
  const ProcessCounters before = ProcessCounters::now();

  constexpr std::size_t kMiB = 1024 * 1024;
  const std::size_t touched = static_cast<std::size_t>(peak_before) * kMiB + 64 * kMiB;
  std::vector<char> memory(touched, 1);
  // Spins until the process's CPU clock, read another way, has moved on by 0.2 s.
  const std::clock_t spin_from = std::clock();
  volatile std::size_t sum = 0;
  while (std::clock() - spin_from < CLOCKS_PER_SEC / 5) {
    for (std::size_t i = 0; i < touched; i += 4096) sum = sum + static_cast<std::size_t>(memory[i]);
  }

  const double peak_after = peak_rss_mb();
  const ProcessCounters after = ProcessCounters::now();
  EXPECT_GE(peak_after, static_cast<double>(touched / kMiB) * 0.95);
  EXPECT_LE(peak_after, peak_before + static_cast<double>(touched / kMiB) + 64);
  const double cpu = (after.user - before.user) + (after.system - before.system);
  EXPECT_GE(cpu, 0.15);
  EXPECT_LE(cpu, 5.0);
  EXPECT_GT(after.faults, before.faults);
}

}  // namespace
}  // namespace vantrel_bench
