// A mutex and its lock that Clang's thread-safety analysis can follow: a field marked
// VANTREL_GUARDED_BY(mutex) may only be touched while a Lock holds that mutex, and a
// function marked VANTREL_REQUIRES(mutex) only called so. Other compilers see plain
// std::mutex and std::unique_lock. Waits are written as loops over Lock::wait, so that
// the analysis sees every condition read under the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTREL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VANTREL_THREAD_ATTRIBUTE(x)
#endif

#define VANTREL_CAPABILITY(name) VANTREL_THREAD_ATTRIBUTE(capability(name))
#define VANTREL_SCOPED_CAPABILITY VANTREL_THREAD_ATTRIBUTE(scoped_lockable)
#define VANTREL_GUARDED_BY(x) VANTREL_THREAD_ATTRIBUTE(guarded_by(x))
#define VANTREL_REQUIRES(...) VANTREL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VANTREL_EXCLUDES(...) VANTREL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define VANTREL_ACQUIRE(...) VANTREL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VANTREL_RELEASE(...) VANTREL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace vantrel_platform::locking {

class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  void lock() VANTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTREL_RELEASE() { mutex_.unlock(); }

 private:
  friend class Lock;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its end, but while it waits or is unlocked.
class VANTREL_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) VANTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~Lock() VANTREL_RELEASE() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() VANTREL_ACQUIRE() { lock_.lock(); }
  void unlock() VANTREL_RELEASE() { lock_.unlock(); }
  // Releases the mutex while it waits, and holds it again when it returns.
  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  // The same for `timeout` at most; false when it ran out.
  bool wait_for(std::condition_variable& changed, std::chrono::nanoseconds timeout) {
    return changed.wait_for(lock_, timeout) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vantrel_platform::locking
