#include "vantrel_platform/net.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vantrel_platform/fd.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_platform::net {

namespace cerr = collector_contracts::error;

namespace {

// Both ends of a connection as the kernel's tables hold them: addresses as 32-bit words
// in network order (one for IPv4, four for IPv6), ports in host order.
struct Ends {
  int family = AF_INET;
  std::array<std::uint32_t, 4> local{};
  std::array<std::uint32_t, 4> peer{};
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
};

cerr::Error os_error(const char* step, int code) {
  return cerr::Error(std::strerror(code)).context(std::string(step));
}

bool read_address(const sockaddr_storage& address, int family, std::array<std::uint32_t, 4>& words,
                  std::uint16_t& port) {
  if (address.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    words[0] = in.sin_addr.s_addr;
    port = ntohs(in.sin_port);
    return true;
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::memcpy(words.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
  port = ntohs(in6.sin6_port);
  return true;
}

bool v4_mapped(const std::array<std::uint32_t, 4>& words) {
  return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF);
}

// The IPv4 address of `words[0]` as an IPv6 socket holds it: ::ffff:a.b.c.d.
std::array<std::uint32_t, 4> mapped_form(const std::array<std::uint32_t, 4>& words) {
  return {0, 0, htonl(0xFFFF), words[0]};
}

cerr::Result<Ends> connection_ends(int fd) {
  int type = 0;
  int protocol = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return os_error("read socket type", errno);
  size = sizeof protocol;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) {
    return os_error("read socket protocol", errno);
  }
  if (type != SOCK_STREAM || protocol != IPPROTO_TCP) return cerr::Error("not a TCP socket");

  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return os_error("read socket address", errno);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return os_error("read peer address", errno);
  }
  Ends ends;
  ends.family = local.ss_family;
  if ((ends.family != AF_INET && ends.family != AF_INET6) ||
      !read_address(local, ends.family, ends.local, ends.local_port) ||
      !read_address(peer, ends.family, ends.peer, ends.peer_port)) {
    return cerr::Error("not an IPv4 or IPv6 connection");
  }
  // An IPv4 client of an IPv6 socket: its own socket is an IPv4 one.
  if (ends.family == AF_INET6 && v4_mapped(ends.local) && v4_mapped(ends.peer)) {
    ends.family = AF_INET;
    ends.local = {ends.local[3], 0, 0, 0};
    ends.peer = {ends.peer[3], 0, 0, 0};
  }
  return ends;
}

// The peer's socket as a table lists it.
struct Entry {
  std::uint64_t uid = 0;
  std::uint64_t inode = 0;
};

// An entry without an inode is a socket no process holds any more (closed, or reduced to
// its time-wait remnant, which reports uid 0): it has no owner to admit.
cerr::Result<uid_t> owner(const cerr::Result<Entry>& entry) {
  if (!entry) return entry.error();
  if (entry->inode == 0) return cerr::Error("peer socket is held by no process");
  return static_cast<uid_t>(entry->uid);
}

cerr::Result<Entry> lookup_sock_diag(const Ends& ends) {
  const fd::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return os_error("open socket diagnostics", errno);

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(ends.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The peer's socket: its source is our peer, its destination is us.
  request.body.id.idiag_sport = htons(ends.peer_port);
  request.body.id.idiag_dport = htons(ends.local_port);
  std::memcpy(request.body.id.idiag_src, ends.peer.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, ends.local.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return os_error("query socket diagnostics", errno);
  }
  // The kernel answers within sendto, so the reply is already queued.
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = 0;
  do {
    got = ::recv(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return os_error("read socket diagnostics", errno);

  auto length = static_cast<unsigned>(got);
  for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (message->nlmsg_type == NLMSG_ERROR) {
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      return os_error("query socket diagnostics", error->error < 0 ? -error->error : EPROTO);
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    const auto has_addresses = [&](const std::array<std::uint32_t, 4>& peer,
                                   const std::array<std::uint32_t, 4>& local) {
      return std::memcmp(entry->id.idiag_src, peer.data(), sizeof entry->id.idiag_src) == 0 &&
             std::memcmp(entry->id.idiag_dst, local.data(), sizeof entry->id.idiag_dst) == 0;
    };
    const bool same_ports =
        entry->id.idiag_sport == htons(ends.peer_port) && entry->id.idiag_dport == htons(ends.local_port);
    // An IPv6 socket connected to ::ffff:127.0.0.1 is an IPv4 connection whose socket the
    // kernel describes in its own, IPv6, form.
    const bool same =
        same_ports && ((entry->idiag_family == ends.family && has_addresses(ends.peer, ends.local)) ||
                       (ends.family == AF_INET && entry->idiag_family == AF_INET6 &&
                        has_addresses(mapped_form(ends.peer), mapped_form(ends.local))));
    if (!same) return cerr::Error("socket diagnostics answered for another socket");
    return Entry{entry->idiag_uid, entry->idiag_inode};
  }
  return cerr::Error("socket diagnostics gave no answer");
}

// "0100007F:1F90": each address word as the kernel prints it (its bytes as they lie in
// memory, read as a host integer), then the port.
std::string table_address(const std::array<std::uint32_t, 4>& words, int words_used, std::uint16_t port) {
  std::string text;
  std::array<char, 16> piece{};
  for (int i = 0; i < words_used; ++i) {
    std::snprintf(piece.data(), piece.size(), "%08X",
                  static_cast<unsigned>(words[static_cast<std::size_t>(i)]));
    text += piece.data();
  }
  std::snprintf(piece.data(), piece.size(), ":%04X", static_cast<unsigned>(port));
  return text + piece.data();
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A connection whose peer's socket is looked for in the /proc tables.
struct Pending {
  std::size_t index = 0;  // its place among the results
  Ends ends;
  std::optional<cerr::Result<Entry>> found;
  std::optional<cerr::Error> unreadable;  // the first table that could not be read
};

// The peer's socket of `ends` as a line of the table of `table_family` names it: its
// local and its remote address, each "address:port". An IPv4 connection's peer in the
// IPv6 table is an IPv6 socket connected to ::ffff:127.0.0.1, in its mapped form.
std::string table_key(const Ends& ends, int table_family) {
  const bool mapped = ends.family == AF_INET && table_family == AF_INET6;
  const int words = table_family == AF_INET ? 1 : 4;
  return table_address(mapped ? mapped_form(ends.peer) : ends.peer, words, ends.peer_port) + " " +
         table_address(mapped ? mapped_form(ends.local) : ends.local, words, ends.local_port);
}

// Reads the table of `family` once and sets `found` of each connection of `looking`
// whose peer's socket it lists; every line is split once, however many are looked for.
// Columns: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
// timeout inode ...".
void find_in_table(int family, const std::vector<Pending*>& looking) {
  if (looking.empty()) return;
  const std::string path = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  // About 150 bytes a socket: room for some hundred thousand.
  constexpr std::uint64_t kMaxTableBytes = 64ULL * 1024 * 1024;
  const auto read = file::read_kernel_file(path, kMaxTableBytes);
  if (!read) {
    const auto error = file::to_error(read.error()).context("read " + path);
    for (auto* pending : looking) {
      if (!pending->unreadable) pending->unreadable = error;
    }
    return;
  }
  std::unordered_map<std::string, std::vector<Pending*>> wanted;
  for (auto* pending : looking) wanted[table_key(pending->ends, family)].push_back(pending);

  constexpr std::size_t kLocal = 1;
  constexpr std::size_t kRemote = 2;
  constexpr std::size_t kUid = 7;
  constexpr std::size_t kInode = 9;
  std::string_view table = *read;
  std::string key;
  while (!table.empty() && !wanted.empty()) {
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    std::array<std::string_view, kInode + 1> columns{};
    std::size_t count = 0;
    while (count < columns.size()) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find(' ');
      columns[count++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (count < columns.size()) continue;
    key.assign(columns[kLocal]);
    key += ' ';
    key += columns[kRemote];
    const auto match = wanted.find(key);
    if (match == wanted.end()) continue;
    const auto uid = decimal(columns[kUid]);
    const auto inode = decimal(columns[kInode]);
    for (auto* pending : match->second) {
      pending->found = uid && inode ? cerr::Result<Entry>(Entry{*uid, *inode})
                                    : cerr::Result<Entry>(cerr::Error("unreadable socket table entry"));
    }
    wanted.erase(match);
  }
}

std::vector<cerr::Result<uid_t>> look_up_owners(std::span<const int> fds, bool sock_diag_first) {
  std::vector<cerr::Result<uid_t>> owners;
  owners.reserve(fds.size());
  std::vector<Pending> pending;
  for (const int fd : fds) {
    auto ends = connection_ends(fd);
    if (!ends) {
      owners.push_back(std::move(ends).error());
      continue;
    }
    if (sock_diag_first) {
      const auto entry = lookup_sock_diag(*ends);
      if (entry) {
        owners.push_back(owner(entry));
        continue;
      }
    }
    pending.push_back(Pending{owners.size(), *ends, std::nullopt, std::nullopt});
    owners.push_back(cerr::Error("peer socket not found"));
  }

  // Each table once: IPv4 connections in tcp, then IPv6 ones and the IPv4 ones not found
  // yet in tcp6.
  std::vector<Pending*> looking;
  for (auto& p : pending) {
    if (p.ends.family == AF_INET) looking.push_back(&p);
  }
  find_in_table(AF_INET, looking);
  looking.clear();
  for (auto& p : pending) {
    if (!p.found) looking.push_back(&p);
  }
  find_in_table(AF_INET6, looking);

  for (auto& p : pending) {
    if (p.found) {
      owners[p.index] = owner(*p.found);
    } else if (p.unreadable) {
      owners[p.index] = std::move(*p.unreadable);
    }
  }
  return owners;
}

}  // namespace

cerr::Result<uid_t> peer_uid_from_sock_diag(int fd) {
  auto ends = connection_ends(fd);
  if (!ends) return std::move(ends).error();
  return owner(lookup_sock_diag(*ends));
}

std::vector<cerr::Result<uid_t>> peer_uids_from_proc_net(std::span<const int> fds) {
  return look_up_owners(fds, false);
}

std::vector<cerr::Result<uid_t>> loopback_peer_uids(std::span<const int> fds) {
  return look_up_owners(fds, true);
}

uid_t overflow_uid() {
  constexpr uid_t kDefault = 65534;
  auto text = file::read_kernel_file("/proc/sys/kernel/overflowuid", 32);
  if (!text) return kDefault;
  std::string_view value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  const auto uid = decimal(value);
  if (!uid || *uid > static_cast<uid_t>(-1)) return kDefault;
  return static_cast<uid_t>(*uid);
}

}  // namespace vantrel_platform::net
