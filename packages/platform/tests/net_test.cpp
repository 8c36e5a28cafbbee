/*
 * Tests the loopback peer-uid lookups against real TCP connections over loopback. Each test walks
 * kRoutes, binding a listener on a kernel-chosen port with listen_on, connecting with connect_to
 * and taking the server end with accept_one. It then asks every lookup in kLookups, or the batched
 * ones in kManyLookups, which uid holds the far end of the accepted socket. A route whose IPv6
 * listener cannot be bound is skipped rather than failed. Listeners and clients are kept alive
 * until the lookup runs, except where a closed peer is the case under test.
 */
#include "vantrel_platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vantrel_platform/fd.hpp"

namespace vantrel_platform::net {
namespace {

using fd::UniqueFd;
using Lookup = std::function<collector_contracts::error::Result<uid_t>(int)>;

// Used both as the uid and gid the forked child switches to and as the uid the lookups must then
// report.
constexpr uid_t kNobody = 65534;

// Where the listener is bound and how the client reaches it.
struct Route {
  const char* name;
  int listener_family;
  const char* listener_address;
  int client_family;
  const char* client_address;
};

// Every test loops over all four rows, so each lookup is checked for plain IPv4 and IPv6 and for
// both mixed-family cases.
const Route kRoutes[] = {
    {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
    {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    // An IPv4 client of an IPv6 socket, which sees it as ::ffff:127.0.0.1.
    {"IPv4 on an IPv6 socket", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
    // An IPv6 client of an IPv4 socket: the kernel lists the client's socket as IPv6,
    // with ::ffff:127.0.0.1 at both ends.
    {"IPv6 to an IPv4 socket", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
};

using Lookups = std::function<std::vector<collector_contracts::error::Result<uid_t>>(std::span<const int>)>;

// Batched forms take a span of descriptors and return one result per descriptor. The test over
// many connections relies on the results coming back in the same order and count.
const std::pair<const char*, Lookups> kManyLookups[] = {
    {"proc_net", peer_uids_from_proc_net},
    {"either", loopback_peer_uids},
};

// The batched lookups are wrapped to take one descriptor: a one-element span over the argument,
// then the first result moved out of the returned vector.
const std::pair<const char*, Lookup> kLookups[] = {
    {"sock_diag", peer_uid_from_sock_diag},
    {"proc_net", [](int fd) { return std::move(peer_uids_from_proc_net(std::span(&fd, 1)).front()); }},
    {"either", [](int fd) { return std::move(loopback_peer_uids(std::span(&fd, 1)).front()); }},
};

// Only AF_INET is tested for; any other family is filled in as IPv6. `size` is set to the length
// of the struct actually used, which bind and connect need in place of sizeof(sockaddr_storage).
sockaddr_storage address_of(int family, const char* text, std::uint16_t port, socklen_t& size) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    size = sizeof in6;
  }
  return address;
}

// A listening socket of the route; none where the machine has no such address, which
// only an IPv6 route may lack (a machine with IPv6 off).
UniqueFd listen_on(const Route& route, std::uint16_t& port) {
  UniqueFd listener(::socket(route.listener_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t size = 0;
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide; getsockname below
  // reads the chosen one back.
  const auto address = address_of(route.listener_family, route.listener_address, 0, size);
  // Any failure of socket, bind or listen yields an empty UniqueFd, which callers treat as "no
  // such address" only for an IPv6 listener.
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return {};
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  // The port sits in a different field per family and in network byte order, so it is read from
  // the matching struct and converted with ntohs.
  port = ntohs(route.listener_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return listener;
}

UniqueFd connect_to(const Route& route, std::uint16_t port) {
  UniqueFd client(::socket(route.client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t size = 0;
  const auto address = address_of(route.client_family, route.client_address, port, size);
  // A blocking connect on loopback completes against the listener's backlog, so the connection is
  // already queued when accept_one is called afterwards.
  if (!client || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) return {};
  return client;
}

UniqueFd accept_one(int listener) { return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

// Both ends belong to this process, so every lookup must answer the effective uid.
TEST(LoopbackPeerUid, IsTheUidOfTheProcessThatConnected) {
  for (const auto& route : kRoutes) {
    std::uint16_t port = 0;
    const UniqueFd listener = listen_on(route, port);
    if (!listener && route.listener_family == AF_INET6) continue;
    ASSERT_TRUE(listener) << route.name;
    const UniqueFd client = connect_to(route, port);
    ASSERT_TRUE(client) << route.name;
    const UniqueFd accepted = accept_one(listener.get());
    ASSERT_TRUE(accepted) << route.name;
    for (const auto& [name, lookup] : kLookups) {
      const auto uid = lookup(accepted.get());
      ASSERT_TRUE(uid.ok()) << route.name << ", " << name << ": " << uid.error().chain_text();
      EXPECT_EQ(*uid, ::geteuid()) << route.name << ", " << name;
    }
  }
}

// The peer of the accepted socket is asked about, not the accepted socket itself, which
// is ours.
TEST(LoopbackPeerUid, IsTheUidOfAnotherUserThatConnected) {
  // Changing to another uid in the child requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const auto& route : kRoutes) {
    std::uint16_t port = 0;
    const UniqueFd listener = listen_on(route, port);
    if (!listener && route.listener_family == AF_INET6) continue;
    ASSERT_TRUE(listener) << route.name;
    // `ready` tells the parent the child has connected; `release` keeps the child, and so its
    // socket, alive until the parent closes its write end.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Groups and gid are dropped before the uid, since after setuid the process could no longer
      // change them. Exit codes 1, 2 and 3 show in the status reported below which step failed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      const UniqueFd client = connect_to(route, port);
      if (!client) ::_exit(2);
      char byte = 'c';
      // _exit rather than exit, so the forked copy runs none of the test framework's exit
      // handlers.
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      // Holds the connection open until the lookup is done.
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // If the child exits before writing, its end of `ready` closes and read returns 0, so
    // `connected` is false and only the child's status is checked.
    const bool connected = ::read(ready[0], &byte, 1) == 1;
    if (connected) {
      // The child is blocked reading `release`, so its socket is still held by a process of the
      // other uid while the lookups run.
      const UniqueFd accepted = accept_one(listener.get());
      EXPECT_TRUE(accepted) << route.name;
      for (const auto& [name, lookup] : kLookups) {
        const auto uid = lookup(accepted.get());
        ASSERT_TRUE(uid.ok()) << route.name << ", " << name << ": " << uid.error().chain_text();
        EXPECT_EQ(*uid, kNobody) << route.name << ", " << name;
      }
    }
    ::close(ready[0]);
    ::close(release[1]);
    // Closing release[1] just above makes the child's read return 0 and the child exit, so this
    // waitpid does not hang.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(connected) << route.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << route.name << ": child status " << status;
  }
}

// A peer that has closed its socket is held by no process: the kernel lists no owner (a
// time-wait remnant even says uid 0), so there is none to admit.
TEST(LoopbackPeerUid, FailsForAPeerThatClosedItsSocket) {
  for (const auto& route : kRoutes) {
    std::uint16_t port = 0;
    const UniqueFd listener = listen_on(route, port);
    if (!listener && route.listener_family == AF_INET6) continue;
    ASSERT_TRUE(listener) << route.name;
    UniqueFd client = connect_to(route, port);
    ASSERT_TRUE(client) << route.name;
    ASSERT_EQ(::send(client.get(), "GET /", 5, MSG_NOSIGNAL), 5);
    // The client is closed before accept; the connection stays queued, so accept still succeeds
    // even though no process holds the peer any longer.
    client.reset();
    const UniqueFd accepted = accept_one(listener.get());
    ASSERT_TRUE(accepted) << route.name;
    for (const auto& [name, lookup] : kLookups) {
      const auto uid = lookup(accepted.get());
      ASSERT_FALSE(uid.ok()) << route.name << ", " << name << ": uid " << *uid;
      EXPECT_EQ(uid.error().chain_text(), "peer socket is held by no process") << route.name << ", " << name;
    }
  }
}

// Connections of every route and outcome in one call, so that the tables read once serve
// each connection of its family and every answer lands at its own descriptor.
TEST(LoopbackPeerUid, AnswersManyConnectionsAtOnceEachInItsPlace) {
  // Holding listeners and open clients here keeps those peers connected until the lookups; a
  // closed client is pushed as an empty UniqueFd.
  std::vector<UniqueFd> kept;  // listeners and clients
  std::vector<UniqueFd> accepted;
  std::vector<bool> open;  // whether the client of accepted[i] is still open
  for (const auto& route : kRoutes) {
    // Each route is used twice, with the peer open and then closed, giving up to eight accepted
    // sockets of mixed families.
    for (const bool keep_open : {true, false}) {
      std::uint16_t port = 0;
      UniqueFd listener = listen_on(route, port);
      if (!listener && route.listener_family == AF_INET6) continue;
      ASSERT_TRUE(listener) << route.name;
      UniqueFd client = connect_to(route, port);
      ASSERT_TRUE(client) << route.name;
      if (!keep_open) {
        ASSERT_EQ(::send(client.get(), "GET /", 5, MSG_NOSIGNAL), 5) << route.name;
        client.reset();
      }
      accepted.push_back(accept_one(listener.get()));
      ASSERT_TRUE(accepted.back()) << route.name;
      open.push_back(keep_open);
      kept.push_back(std::move(listener));
      kept.push_back(std::move(client));
    }
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);

  // A pipe first and in the middle, so an answer that went to the wrong place shows.
  std::vector<int> fds = {read_end.get()};
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    // With eight accepted sockets, fds is: pipe, a0 to a3, pipe, a4 to a7, ten entries in all, so
    // a result shifted by one position would land on a pipe or the wrong socket.
    if (i == accepted.size() / 2) fds.push_back(read_end.get());
    fds.push_back(accepted[i].get());
  }
  for (const auto& [name, lookup] : kManyLookups) {
    const auto owners = lookup(fds);
    ASSERT_EQ(owners.size(), fds.size()) << name;
    std::size_t next = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] == read_end.get()) {
        EXPECT_FALSE(owners[i].ok()) << name << ", at " << i;
        continue;
      }
      // `next` counts only accepted sockets, skipping pipe positions, so open[next] is the state
      // of the client behind fds[i].
      const bool peer_open = open[next++];
      if (peer_open) {
        ASSERT_TRUE(owners[i].ok()) << name << ", at " << i << ": " << owners[i].error().chain_text();
        EXPECT_EQ(*owners[i], ::geteuid()) << name << ", at " << i;
      } else {
        ASSERT_FALSE(owners[i].ok()) << name << ", at " << i;
        EXPECT_EQ(owners[i].error().chain_text(), "peer socket is held by no process")
            << name << ", at " << i;
      }
    }
  }
}

// Each case must fail for every single-descriptor lookup, including -1, which is no descriptor at
// all.
TEST(LoopbackPeerUid, FailsForWhatIsNoConnectedTcpSocket) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const UniqueFd read_end(pipe_ends[0]);
  const UniqueFd write_end(pipe_ends[1]);
  const UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::uint16_t port = 0;
  // Bound on the IPv4 route, which the other tests require to succeed; it listens but has nothing
  // connected.
  const UniqueFd listening = listen_on(kRoutes[0], port);
  int unix_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unix_ends), 0);
  const UniqueFd unix_end(unix_ends[0]);
  const UniqueFd unix_other(unix_ends[1]);
  const std::pair<const char*, int> cases[] = {
      {"a pipe", read_end.get()},
      {"a UDP socket", udp.get()},
      {"an unconnected TCP socket", unconnected.get()},
      {"a listening socket", listening.get()},
      {"a UNIX socket", unix_end.get()},
      {"no descriptor", -1},
  };
  for (const auto& [what, fd] : cases) {
    for (const auto& [name, lookup] : kLookups) {
      EXPECT_FALSE(lookup(fd).ok()) << what << ", " << name;
    }
  }
}

}  // namespace
}  // namespace vantrel_platform::net
