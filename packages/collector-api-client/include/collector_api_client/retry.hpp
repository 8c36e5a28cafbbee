// Retry delays of the ingest request, and the token that abandons a call.
#pragma once

#include <chrono>
#include <cstdint>

#include "collector_contracts/error.hpp"
#include "vantrel_platform/task_pool.hpp"

namespace collector_api_client::retry {

// Cancelled once, from any thread; every wait on it wakes at once.
using CancelToken = vantrel_platform::task_pool::CancelToken;

inline constexpr std::uint64_t kMaxDelayMs = 30'000;

// base (whole milliseconds) x 2^attempt, capped at 30 s; no jitter.
[[nodiscard]] std::uint64_t delay_ms(std::chrono::nanoseconds base, std::uint32_t attempt);

// Waits the delay of `attempt`; fails with "request cancelled" when the token is cancelled
// first. `token` may be null.
collector_contracts::error::Status<> backoff(const CancelToken* token, std::chrono::nanoseconds base,
                                             std::uint32_t attempt);

}  // namespace collector_api_client::retry
