// Waits that must not hang, so that a hang fails its test instead of the run.
#pragma once

#include <chrono>
#include <functional>

namespace vantrel_test {

// How long a test waits for what another thread or process is about to do before it
// counts it as never happening: ample on a loaded machine, and short enough that a hang
// fails its test instead of stopping the run.
inline constexpr std::chrono::seconds kPatience{10};

// Asks `done` again, about every millisecond, until it holds (true) or `patience` has
// passed (false). For a state that gives no event to wait on: a process's or socket's
// state in the kernel, a file another process writes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = kPatience);

// Runs `work` on a thread of its own and waits up to `limit` for it. When it is still
// running then, calls `unblock` (which must make `work` return, e.g. by opening the
// other end of a FIFO) and waits for it. True when `work` finished within `limit`.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                     const std::function<void()>& unblock);

}  // namespace vantrel_test
