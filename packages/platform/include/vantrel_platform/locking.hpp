// Mutexes and their locks that Clang's thread-safety analysis can follow: a field marked
// VANTREL_GUARDED_BY(mutex) may only be touched while a lock holds that mutex, and a
// function marked VANTREL_REQUIRES(mutex) only called so. Other compilers see plain
// std::mutex, std::shared_mutex and their standard locks. Waits are written as loops over
// Lock::wait (wait_for, wait_until), so that the analysis sees every condition read under
// the lock.
//
// When to use them: for every mutex that guards a field shared between threads, with the
// field marked beside it: Mutex and Lock, or SharedMutex when many readers share it and a
// writer alone changes it. A plain std::mutex is right only where no field is left for
// the analysis to check: a lock a C library takes and releases in separate callbacks, a
// try-lock that is a right to run rather than a guard, a mutex taken only so that a
// wake-up on an atomic cannot be missed, and test-support code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define VANTREL_ACQUIRE_SHARED(...) VANTREL_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))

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
  // The same until `deadline`; false when it passed.
  bool wait_until(std::condition_variable& changed, std::chrono::steady_clock::time_point deadline) {
    return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex that readers hold together (ReaderLock) and a writer alone (WriterLock).
class VANTREL_CAPABILITY("mutex") SharedMutex {
 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mutex_;
};

// Holds `mutex` shared, beside other readers, from its construction to its end.
class VANTREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) VANTREL_ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  ~ReaderLock() VANTREL_RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds `mutex` alone from its construction to its end.
class VANTREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) VANTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~WriterLock() VANTREL_RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace vantrel_platform::locking
