// Retry delays of the ingest request, and the token that abandons a call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "collector_contracts/error.hpp"

namespace collector_api_client::retry {

// Cancelled once, from any thread; every wait on it wakes at once.
class CancelToken {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sleeps for `duration` or until cancelled; true when cancelled.
  bool wait_for(std::chrono::nanoseconds duration) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

inline constexpr std::uint64_t kMaxDelayMs = 30'000;

// base (whole milliseconds) x 2^attempt, capped at 30 s; no jitter.
[[nodiscard]] std::uint64_t delay_ms(std::chrono::nanoseconds base, std::uint32_t attempt);

// Waits the delay of `attempt`; fails with "request cancelled" when the token is cancelled
// first. `token` may be null.
collector_contracts::error::Status<> backoff(const CancelToken* token, std::chrono::nanoseconds base,
                                             std::uint32_t attempt);

}  // namespace collector_api_client::retry
