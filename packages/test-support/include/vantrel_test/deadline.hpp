// Runs a call that must not hang, so that a hang fails its test instead of the run.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel_test {

// Runs `work` on a thread of its own and waits up to `limit` for it. When it is still
// running then, calls `unblock` (which must make `work` return, e.g. by opening the
// other end of a FIFO) and waits for it. True when `work` finished within `limit`.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const std::function<void()>& unblock);

}  // namespace vantrel_test
