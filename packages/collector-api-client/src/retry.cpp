/*
 * Computes retry delays that double with each attempt up to a cap, and waits them out either
 * plainly or on a token that can cut the wait short.
 */
#include "collector_api_client/retry.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace collector_api_client::retry {

// Base is truncated to whole milliseconds, so a sub-millisecond base gives 0. For example, base 20
// ms at attempt 2 gives 20 × 4 = 80 ms.
std::uint64_t delay_ms(std::chrono::nanoseconds base, std::uint32_t attempt) {
  const auto base_ms = std::chrono::duration_cast<std::chrono::milliseconds>(base).count();
  if (base_ms <= 0) return 0;
  const std::uint64_t factor =
      attempt < 32 ? (std::uint64_t{1} << attempt) : std::numeric_limits<std::uint32_t>::max();
  // base_ms may be large: compare before multiplying so the product cannot wrap.
  if (static_cast<std::uint64_t>(base_ms) > kMaxDelayMs) return kMaxDelayMs;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(base_ms) * factor, kMaxDelayMs);
}

collector_contracts::error::Status<> backoff(const CancelToken* token, std::chrono::nanoseconds base,
                                             std::uint32_t attempt) {
  const std::chrono::milliseconds delay(delay_ms(base, attempt));
  if (token == nullptr) {
    std::this_thread::sleep_for(delay);
    return collector_contracts::error::Unit{};
  }
  // A true result from wait_for counts as a cancel and ends the wait with an error instead of
  // Unit.
  if (token->wait_for(delay)) return collector_contracts::error::Error("request cancelled");
  return collector_contracts::error::Unit{};
}

}  // namespace collector_api_client::retry
