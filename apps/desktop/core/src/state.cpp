// Threads: any thread may read or change the state; watchers sleep on their own threads.
// The channel's one mutex guards the value, the version and the closed flag; a change
// notifies the watchers after it has released it. A change's function runs under the
// mutex and must not use the bus.
#include "vantrel_desktop/state.hpp"

#include <condition_variable>

#include "vantrel_platform/locking.hpp"

namespace vantrel_desktop::state {

using vantrel_platform::locking::Lock;

namespace detail {

struct Channel {
  mutable vantrel_platform::locking::Mutex mutex;
  std::condition_variable changed;  // the version moved or the channel closed
  AppState value VANTREL_GUARDED_BY(mutex);
  std::uint64_t version VANTREL_GUARDED_BY(mutex) = 0;  // a modify adds 2
  bool closed VANTREL_GUARDED_BY(mutex) = false;

  [[nodiscard]] std::uint64_t current_version() const VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    return version;
  }
  [[nodiscard]] AppState copy() const VANTREL_EXCLUDES(mutex) {
    const Lock lock(mutex);
    return value;
  }
};

// Shared by every bus handle: its end closes the channel.
struct Sender {
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  Sender() = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    {
      const Lock lock(channel->mutex);
      channel->closed = true;
    }
    channel->changed.notify_all();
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

AppState AppStateBus::snapshot() const { return sender_->channel->copy(); }

void AppStateBus::modify(const std::function<void(AppState&)>& change) const {
  auto& channel = *sender_->channel;
  {
    const Lock lock(channel.mutex);
    change(channel.value);
    channel.version += 2;
  }
  channel.changed.notify_all();
}

StateWatcher AppStateBus::subscribe() const {
  return StateWatcher(sender_->channel, sender_->channel->current_version());
}

std::uint64_t AppStateBus::version() const { return sender_->channel->current_version(); }

StateWatcher::StateWatcher(std::shared_ptr<detail::Channel> channel, std::uint64_t seen)
    : channel_(std::move(channel)), seen_(seen) {}

bool StateWatcher::changed() {
  auto& channel = *channel_;
  Lock lock(channel.mutex);
  for (;;) {
    if (channel.version != seen_) {
      seen_ = channel.version;
      return true;
    }
    if (channel.closed) return false;
    lock.wait(channel.changed);
  }
}

AppState StateWatcher::current() const { return channel_->copy(); }

}  // namespace vantrel_desktop::state
