// Who is at the other end of a TCP connection made on this machine.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

#include "collector_contracts/error.hpp"

namespace vantrel_platform::net {

// The user ids that own the peer sockets of `fds`, connected TCP sockets (IPv4 or IPv6)
// whose peers are on this machine, such as ones accepted on a loopback listener; one
// result per descriptor, in the order of `fds`. A peer's socket is the one whose own
// address and port are its connection's peer address and port and whose peer is that
// connection's address and port, found in the kernel's socket tables: through socket
// diagnostics (NETLINK_SOCK_DIAG), and only for a connection whose query cannot be made
// or answered, through /proc/net/tcp and /proc/net/tcp6, each read at most once per call
// however many connections fall back to it. A peer on 127.0.0.1 may be an IPv6 socket
// connected to ::ffff:127.0.0.1; it is found in its IPv6 form too.
//
// A result fails when its descriptor is no connected TCP socket, when no such peer socket
// exists (a peer on another machine), when the peer's socket is no longer held open by
// any process (its owner closed it; the kernel then reports no owner, or uid 0), or when
// neither table can be read. The uid is as the kernel reports it to this process's user
// namespace: one it cannot map there is reported as the overflow uid (see overflow_uid).
// A caller that admits only some users must treat every failure as "not admitted". Never
// blocks: both tables are answered by the kernel at once.
std::vector<collector_contracts::error::Result<uid_t>> loopback_peer_uids(std::span<const int> fds);

// The two lookups of loopback_peer_uids on their own, for the tests of the lookup and of
// its callers; same contract. The second reads each table at most once per call.
collector_contracts::error::Result<uid_t> peer_uid_from_sock_diag(int fd);
std::vector<collector_contracts::error::Result<uid_t>> peer_uids_from_proc_net(std::span<const int> fds);

// The uid the kernel reports for a user it cannot map into this process's user namespace
// (in a namespace without a uid map, this process's own euid too): the value of
// /proc/sys/kernel/overflowuid, or 65534 when that cannot be read. Never fails.
uid_t overflow_uid();

}  // namespace vantrel_platform::net
