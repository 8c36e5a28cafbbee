// Who is at the other end of a TCP connection made on this machine.
#pragma once

#include <sys/types.h>

#include "collector_contracts/error.hpp"

namespace vantrel_platform::net {

// The user id that owns the peer's socket of `fd`, a connected TCP socket (IPv4 or IPv6)
// whose peer is on this machine, such as one accepted on a loopback listener. The peer's
// socket is the one whose own address and port are this socket's peer address and port
// and whose peer is this socket's address and port, found in the kernel's socket tables:
// through socket diagnostics (NETLINK_SOCK_DIAG), and only when that query cannot be made
// or answered, through /proc/net/tcp and /proc/net/tcp6.
//
// Fails when `fd` is no connected TCP socket, when no such peer socket exists (a peer on
// another machine), when the peer's socket is no longer held open by any process (its
// owner closed it; the kernel then reports no owner, or uid 0), or when neither table can
// be read. A caller that admits only some users must treat every failure as "not
// admitted". Never blocks: both tables are answered by the kernel at once.
collector_contracts::error::Result<uid_t> loopback_peer_uid(int fd);

// The two lookups of loopback_peer_uid on their own, for their tests; same contract.
collector_contracts::error::Result<uid_t> peer_uid_from_sock_diag(int fd);
collector_contracts::error::Result<uid_t> peer_uid_from_proc_net(int fd);

}  // namespace vantrel_platform::net
