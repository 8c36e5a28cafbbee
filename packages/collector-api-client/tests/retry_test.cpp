/*
 * Tests the retry helpers: delay_ms doubles a base delay per attempt, cuts it to whole
 * milliseconds and caps it at 30,000 ms, and backoff waits out a delay unless a CancelToken is
 * cancelled.
 */
#include "collector_api_client/retry.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace collector_api_client::retry {
namespace {

using std::chrono::milliseconds;

TEST(Retry, DelayDoublesFromTheBaseAndIsCapped) {
  struct Case {
    std::chrono::nanoseconds base;
    std::uint32_t attempt;
    std::uint64_t expected_ms;
  };
  // From 250 ms, attempt 7 would be 32,000 ms, so it caps, and attempts 32 and 4,000,000,000 must
  // still give the cap; 1999 µs at attempt 1 gives 2, so the base is cut to 1 ms before doubling,
  // and 999 µs cuts to 0.
  const Case cases[] = {
      {milliseconds(250), 0, 250},
      {milliseconds(250), 1, 500},
      {milliseconds(250), 2, 1000},
      {milliseconds(250), 7, 30'000},
      {milliseconds(1), 31, 30'000},
      {milliseconds(1), 32, 30'000},
      {milliseconds(1), 4'000'000'000u, 30'000},
      {std::chrono::microseconds(1999), 1, 2},  // sub-millisecond part truncated
      {std::chrono::microseconds(999), 5, 0},
      {std::chrono::hours(1000000), 3, 30'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delay_ms(c.base, c.attempt), c.expected_ms) << c.base.count() << "ns attempt " << c.attempt;
  }
}

TEST(Retry, CancelWakesABackoffAtOnce) {
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(30));
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // A 20 s wait whose token is cancelled after 30 ms must return early with the cancel error.
  const auto waited = backoff(&token, std::chrono::seconds(20), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message(), "request cancelled");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // An already cancelled token fails a wait of no length too.
  EXPECT_FALSE(backoff(&token, milliseconds(0), 0).ok());
  EXPECT_TRUE(backoff(nullptr, milliseconds(1), 0).ok());
}

}  // namespace
}  // namespace collector_api_client::retry
