#include "login_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "vantrel_platform/net.hpp"

namespace collector_embedder::login::listener {

namespace cerr = collector_contracts::error;

namespace {

cerr::Error os_error(int code) { return cerr::Error(std::strerror(code)); }

// Move-only owner of one descriptor, where -1 means none. Assigning Fd(-1) closes the held
// descriptor, and serve uses that to mark a connection as finished.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up without closing it; bind_loopback uses this to pass the socket to the
  // Listener once every check has passed.
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// `head` collects the bytes received; once read_more reports kHead it is cut to end just before
// the blank line. `read_deadline` is set at accept and is not extended by later reads.
struct Connection {
  Fd fd;
  Clock::time_point read_deadline;
  std::string head;
};

// HTTP token characters; method and header names must consist only of these.
bool is_tchar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII-only folding: adding 32 turns 'A'..'Z' into 'a'..'z', and every other byte is compared
    // unchanged.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The verdict on a request head: an answer of the listener's own, or the target for the
// handler (status 0).
struct Verdict {
  // A status of 0 means "pass `target` to the handler"; any other value is the status the listener
  // answers with by itself.
  int status = 0;
  std::string_view target;
};

// `head` runs up to, not including, the blank line that ends it.
Verdict judge(std::string_view head, std::string_view expected_host) {
  constexpr Verdict kBad{400, {}};
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

  // The target lies between the first and last space. With "GET /callback?x HTTP/1.1" the method
  // is "GET", the target "/callback?x" and the version "HTTP/1.1"; a line with a single space has
  // first == last and is refused.
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return kBad;
  const std::string_view method = request_line.substr(0, first_space);
  const std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = request_line.substr(last_space + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar)) return kBad;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return kBad;
  // Origin form only: an absolute or authority form is no request for this listener.
  if (target.empty() || target.front() != '/') return kBad;
  for (const char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '#') return kBad;
  }

  // A head with no header lines leaves `hosts` at 0 and is refused. Two Host headers give 2 and
  // are refused even when both match.
  int hosts = 0;
  bool host_matches = false;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return kBad;
    const std::string_view name = line.substr(0, colon);
    // Also refuses folded lines, which begin with a blank.
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return kBad;
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // A value may hold tabs and bytes of 0x80 or more, but no other control byte and no DEL.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return (b < 0x20 && c != '\t') || b == 0x7F;
        })) {
      return kBad;
    }
    if (equals_ignore_case(name, "host")) {
      ++hosts;
      host_matches = value == expected_host;
    }
  }
  // Only a page that reached us as 127.0.0.1 may talk to us: a name that merely resolves
  // here (DNS rebinding) is refused.
  if (hosts != 1 || !host_matches) return kBad;
  // The Host check comes first, so a non-GET request with a wrong Host gets 400, not 404.
  if (method != "GET") return Verdict{404, {}};
  return Verdict{0, target};
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// Content-Length counts the body's bytes. "Connection: close" matches the rule of one answer per
// connection.
std::string render(const Answer& answer) {
  std::string out =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) + "\r\n";
  out += "Content-Type: " + std::string(answer.content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

// A whole answer is a few hundred bytes and fits the socket's send buffer, so this waits
// only for a peer that stopped reading; it gives up after a short while.
void send_and_close(Connection& connection, const Answer& answer) {
  constexpr auto kSendTimeout = std::chrono::seconds(2);
  const std::string bytes = render(answer);
  std::string_view left = bytes;
  const auto give_up = Clock::now() + kSendTimeout;
  const int fd = connection.fd.get();
  while (!left.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone away show up as an error here instead of a SIGPIPE
    // to the process.
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Accepted sockets are non-blocking, so a full send buffer shows up as EAGAIN. The code then
    // waits for POLLOUT until give_up; the extra millisecond keeps the rounded-down wait from
    // ending just before give_up and spinning.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = Clock::now();
      if (now >= give_up) break;
      pollfd p{fd, POLLOUT, 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now).count() + 1;
      if (::poll(&p, 1, static_cast<int>(wait)) < 0 && errno != EINTR) break;
      continue;
    }
    // A send that returns 0, or fails with any other error, ends the attempt; the socket is still
    // shut down and closed below.
    break;
  }
  ::shutdown(fd, SHUT_WR);
  // Unread input would make close() reset the connection and could cost the peer the
  // answer it has not read yet.
  std::array<char, 4096> sink{};
  // MSG_DONTWAIT drains only what has already arrived, so this never blocks.
  while (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  // Closes the socket; serve erases the entry on its next turn.
  connection.fd = Fd(-1);
}

enum class ReadOutcome { kMore, kClosed, kHead, kTooLarge };

ReadOutcome read_more(Connection& connection) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kMore;
    if (n <= 0) return ReadOutcome::kClosed;
    // The search starts 3 bytes before the old end so that a terminator split across reads is
    // still found: the head ends in "\r\n\r" and the next read starts with "\n". Bytes after the
    // blank line are dropped by the resize below.
    const std::size_t searched_from = connection.head.size() >= 3 ? connection.head.size() - 3 : 0;
    connection.head.append(buffer.data(), static_cast<std::size_t>(n));
    const auto end = connection.head.find("\r\n\r\n", searched_from);
    if (end != std::string::npos) {
      // `end + 4` counts the terminator too, so a head of exactly kMaxRequestBytes including the
      // blank line is still accepted.
      if (end + 4 > kMaxRequestBytes) return ReadOutcome::kTooLarge;
      connection.head.resize(end);
      return ReadOutcome::kHead;
    }
    if (connection.head.size() >= kMaxRequestBytes) return ReadOutcome::kTooLarge;
  }
}

bool transient_accept_error(int code) {
  // The peer went away between poll() and accept(), or a network error the kernel hands
  // to accept(); none of them concerns the listener itself.
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED || code == EPROTO ||
         code == EPERM || code == ENETDOWN || code == ENOPROTOOPT || code == EHOSTDOWN || code == ENONET ||
         code == EHOSTUNREACH || code == EOPNOTSUPP || code == ENETUNREACH;
}

}  // namespace

// The authorize URL with its state is on the browser's command line, which every local
// user can read; only the processes of the user signing in may reach the callback.
cerr::Result<bool> is_own_connection(const cerr::Result<uid_t>& peer, uid_t self, uid_t overflow) {
  // A failed lookup is passed on as it is. The overflow checks come before the comparison so an
  // unmappable uid never counts as a match: with self 1000 and overflow 65534, peer 1000 gives
  // true, 1001 gives false and 65534 gives an error.
  if (!peer) return peer.error();
  if (self == overflow) {
    return cerr::Error("this process runs as the overflow uid " + std::to_string(overflow) +
                       ", so its user namespace cannot tell one user from another");
  }
  if (*peer == overflow) {
    return cerr::Error("the peer's uid is the overflow uid " + std::to_string(overflow) +
                       ", which stands for any user this user namespace cannot name");
  }
  return *peer == self;
}

// Port 0 lets the kernel choose, and getsockname reads the choice back. Until release(), `owned`
// closes the socket on every early return.
cerr::Result<Listener> Listener::bind_loopback(PeerOwners owners) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return cerr::Error("bind loopback listener: " + std::string(std::strerror(errno)));
  Fd owned(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return cerr::Error("bind loopback listener: " + std::string(std::strerror(errno)));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET) {
    return cerr::Error("listener has no IP address");
  }
  return Listener(owned.release(), ntohs(bound.sin_port), std::move(owners));
}

// The moved-from listener keeps fd -1, so its destructor closes nothing.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(std::exchange(other.port_, 0)),
      owners_(std::move(other.owners_)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

cerr::Result<Served> Listener::serve(Clock::time_point deadline, const Handler& handle, const Warn& warn) {
  // Built once per call; judge compares every Host value with it.
  const std::string expected_host = "127.0.0.1:" + std::to_string(port_);
  const auto wait_error = [](int code) { return os_error(code).context("wait for browser callback"); };
  std::deque<Connection> connections;  // oldest first
  std::vector<pollfd> polled;
  std::vector<Fd> accepted;
  std::vector<int> accepted_fds;
  // Ensures `warn` is called at most once per call, however many owners cannot be found.
  bool warned = false;
  const uid_t self = ::geteuid();
  const uid_t overflow = vantrel_platform::net::overflow_uid();

  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Served::kDeadline;
    // Drops finished connections and those past their read deadline; the latter are closed
    // unanswered by Fd's destructor.
    std::erase_if(connections, [&](const Connection& c) { return c.fd.get() < 0 || c.read_deadline <= now; });

    // poll wakes by the earliest read deadline as well, so an idle connection is dropped on time
    // rather than at the overall deadline.
    auto wake = deadline;
    polled.clear();
    polled.push_back(pollfd{fd_, POLLIN, 0});
    for (const auto& c : connections) {
      polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.read_deadline);
    }
    // Capped so a far deadline cannot overflow poll()'s int; the loop simply waits again.
    const auto wait =
        std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60 * 1000);
    // Rounding up keeps poll from waking a little before `wake`, which would make the loop spin.
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return wait_error(errno);
    }
    if (ready == 0) continue;

    // Connections first: the ones polled are the first polled.size() - 1 of the deque.
    const std::size_t polled_connections = polled.size() - 1;
    // read_more and send_and_close only set a connection's Fd to -1 and never erase it, so
    // connections[i] still matches polled[i + 1] throughout this loop.
    for (std::size_t i = 0; i < polled_connections; ++i) {
      if (polled[i + 1].revents == 0) continue;
      auto& connection = connections[i];
      switch (read_more(connection)) {
        case ReadOutcome::kMore:
          break;
        case ReadOutcome::kClosed:
          connection.fd = Fd(-1);
          break;
        case ReadOutcome::kTooLarge:
          send_and_close(connection, empty_answer(400));
          break;
        case ReadOutcome::kHead: {
          const Verdict verdict = judge(connection.head, expected_host);
          if (verdict.status != 0) {
            send_and_close(connection, empty_answer(verdict.status));
            break;
          }
          // The target points into connection.head and is used only during this call.
          const Answer answer = handle(verdict.target);
          send_and_close(connection, answer);
          // Returns as soon as the final answer is sent; the other open connections close when the
          // deque is destroyed.
          if (answer.final) return Served::kFinal;
          break;
        }
      }
    }

    if (polled[0].revents == 0) continue;
    // Stops after kAcceptBurst accepts, or once the deadline has passed, so a flood of connections
    // cannot keep the loop from reading or checking the deadline.
    for (std::size_t tries = 0; tries < kAcceptBurst && Clock::now() < deadline; ++tries) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        accepted.emplace_back(client);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // A transient error only skips this attempt; any other error ends serve.
      if (!transient_accept_error(errno)) return wait_error(errno);
    }
    if (accepted.empty()) continue;
    accepted_fds.clear();
    for (const auto& client : accepted) accepted_fds.push_back(client.get());
    // The owners of the whole burst are looked up in one call. Result i belongs to accepted[i],
    // and a missing result counts as a failed lookup.
    const auto owners = owners_(accepted_fds);
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      const auto own = is_own_connection(
          i < owners.size() ? owners[i] : cerr::Result<uid_t>(cerr::Error("no owner looked up")), self,
          overflow);
      if (!own) {
        if (!warned) {
          warned = true;
          warn("sign-in listener: closed a connection whose owner could not be found: " +
               own.error().chain_text());
        }
        // Not added to the connections, so accepted.clear() below closes it unread.
        continue;
      }
      if (!*own) continue;
      // Closed entries are removed before the cap is checked, so dead ones do not push out a live
      // connection.
      std::erase_if(connections, [](const Connection& c) { return c.fd.get() < 0; });
      // At kMaxConnections the oldest connection is closed unanswered to make room.
      if (connections.size() >= kMaxConnections) connections.pop_front();
      connections.push_back(Connection{std::move(accepted[i]), Clock::now() + kReadTimeout, {}});
    }
    accepted.clear();  // closes the refused ones
  }
}

}  // namespace collector_embedder::login::listener
