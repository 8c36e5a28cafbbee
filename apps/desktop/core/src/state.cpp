// Threads: any thread may read or change the state; watchers sleep on their own threads.
// value_lock guards the value (readers share it, a change holds it alone) and the
// version is atomic. wake_lock guards nothing: a change takes it after it has released
// value_lock and a watcher holds it without value_lock, so the two never nest. A
// change's function runs under the write lock and must not use the bus.
#include "vantrel_desktop/state.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::state {

using vantrel_platform::locking::ReaderLock;
using vantrel_platform::locking::WriterLock;

namespace detail {

// The lowest bit of the version is the closed flag; a modify adds 2.
constexpr std::uint64_t kClosed = 1;

struct Channel {
  mutable vantrel_platform::locking::SharedMutex value_lock;
  AppState value VANTREL_GUARDED_BY(value_lock);
  std::atomic<std::uint64_t> version{0};
  // Watchers sleep on this; a writer takes the mutex once after changing the version, so
  // a watcher between its check and its sleep cannot miss the wake-up. It guards no field.
  std::mutex wake_lock;
  std::condition_variable wake;

  void wake_all() {
    { const std::lock_guard lock(wake_lock); }
    wake.notify_all();
  }
};

// Shared by every bus handle: its end closes the channel.
struct Sender {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  Sender() = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    channel->version.fetch_or(kClosed);
    channel->wake_all();
  }
};

}  // namespace detail

std::string_view SyncStatus::text() const {
  switch (kind) {
    case Kind::Paused:
      return "paused";
    case Kind::Watching:
      return "watching";
    case Kind::Syncing:
      return "syncing";
    case Kind::Error:
      return "error";
  }
  return "paused";
}

AppStateBus::AppStateBus() : sender_(std::make_shared<detail::Sender>()) {}

AppState AppStateBus::snapshot() const {
  const ReaderLock lock(sender_->channel->value_lock);
  return sender_->channel->value;
}

void AppStateBus::modify(const std::function<void(AppState&)>& change) const {
  auto& channel = *sender_->channel;
  {
    const WriterLock lock(channel.value_lock);
    change(channel.value);
    channel.version.fetch_add(2);
  }
  channel.wake_all();
}

StateWatcher AppStateBus::subscribe() const {
  return StateWatcher(sender_->channel, sender_->channel->version.load() & ~detail::kClosed);
}

std::uint64_t AppStateBus::version() const { return sender_->channel->version.load() & ~detail::kClosed; }

StateWatcher::StateWatcher(std::shared_ptr<detail::Channel> channel, std::uint64_t seen)
    : channel_(std::move(channel)), seen_(seen) {}

bool StateWatcher::changed() {
  auto& channel = *channel_;
  std::unique_lock lock(channel.wake_lock);
  for (;;) {
    const std::uint64_t version = channel.version.load();
    if ((version & ~detail::kClosed) != seen_) {
      seen_ = version & ~detail::kClosed;
      return true;
    }
    if ((version & detail::kClosed) != 0) return false;
    channel.wake.wait(lock);
  }
}

AppState StateWatcher::current() const {
  const ReaderLock lock(channel_->value_lock);
  return channel_->value;
}

}  // namespace vantrel_desktop::state
