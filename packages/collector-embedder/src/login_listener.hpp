// The sign-in's HTTP/1.1 listener on 127.0.0.1: POSIX sockets and poll(), several
// connections at once (browsers keep idle speculative connections open), one answer per
// connection, always closed after it. It serves this user's processes only. Private to
// the login module.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector_contracts/error.hpp"
#include "vantrel_platform/net.hpp"

namespace collector_embedder::login::listener {

using Clock = std::chrono::steady_clock;

// A request that has not sent its whole head by then is closed unanswered.
inline constexpr std::chrono::seconds kReadTimeout{10};
// The request line and headers together; a longer head gets 400.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Beyond this many open connections the oldest is closed for the new one.
inline constexpr std::size_t kMaxConnections = 32;
// At most this many connections are accepted before the open ones are read and the
// deadline is looked at again, so that a flood of connections cannot keep the serving
// in accept(). Their owners are looked up together: where that reads a /proc socket
// table, the read takes most of a burst's time whatever its size, and a larger burst
// drains a flood faster (a callback queued behind six processes flooding the queue was
// answered after 3-9 s with 64, 14-25 s with 16).
inline constexpr std::size_t kAcceptBurst = 64;

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kPlain = "text/plain; charset=UTF-8";

struct Answer {
  int status = 404;
  std::string_view content_type = kPlain;
  std::string_view body;
  // Stop serving once this answer is sent.
  bool final = false;
};

// An empty plain-text answer that does not end the serving.
inline Answer empty_answer(int status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// Given the origin-form target ("/path?query") of a well-formed GET request whose Host is
// this listener; decides the answer.
using Handler = std::function<Answer(std::string_view target)>;

// Told of a trouble that does not end the serving; the text holds nothing a request sent.
using Warn = std::function<void(std::string_view message)>;

enum class Served { kFinal, kDeadline };

// The owners of the peer sockets of accepted connections, one result per descriptor in
// their order, as vantrel_platform::net::loopback_peer_uids gives them.
using PeerOwners =
    std::function<std::vector<collector_contracts::error::Result<uid_t>>(std::span<const int> fds)>;

// Whether a connection whose peer socket is owned by `peer` (as PeerOwners found it)
// belongs to this user, whose euid is `self`: false for another user's. Fails (the owner
// is unknown) when the lookup failed, or when either uid is `overflow`, the uid the
// kernel reports for every user it cannot map into this user namespace: in one without a
// uid map that is this process's own euid and every other user's uid alike.
collector_contracts::error::Result<bool> is_own_connection(
    const collector_contracts::error::Result<uid_t>& peer, uid_t self, uid_t overflow);

class Listener {
 public:
  // Binds 127.0.0.1 on a port the system picks; `owners` finds who connected (another
  // lookup only in tests). Errors: "bind loopback listener: {}", "listener has no IP
  // address".
  static collector_contracts::error::Result<Listener> bind_loopback(
      PeerOwners owners = vantrel_platform::net::loopback_peer_uids);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // closes the socket

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Answers requests until `handle` returns a final answer (sent, or its sending failed)
  // or the deadline passes; the deadline holds however many connections come in. A
  // connection whose peer socket belongs to another user, or whose owner is unknown
  // (is_own_connection), is closed at once, unread and unanswered, and the serving goes
  // on; `warn` hears once per call that an owner was unknown.
  // Requests that are not well-formed GETs in origin form with Host "127.0.0.1:{port}"
  // are answered 400 (404 for another method) without reaching `handle`. Fails only when
  // waiting or accepting itself fails: the context "wait for browser callback". Every
  // connection is closed when it returns.
  collector_contracts::error::Result<Served> serve(Clock::time_point deadline, const Handler& handle,
                                                   const Warn& warn);

 private:
  Listener(int fd, std::uint16_t port, PeerOwners owners)
      : fd_(fd), port_(port), owners_(std::move(owners)) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  PeerOwners owners_;
};

}  // namespace collector_embedder::login::listener
