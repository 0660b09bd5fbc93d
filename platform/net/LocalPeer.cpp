/*
 * Finds the uid that owns the other end of a local TCP connection. The peer's socket is the one
 * whose own end is the connection's peer address and port and whose remote end is our local
 * address and port. The kernel's socket-diagnostics netlink interface is asked for exactly that
 * socket first. When it cannot answer or finds nothing, the /proc text tables are scanned for the
 * same pair, the IPv4 table first and then IPv4-mapped rows of the IPv6 table.
 */
#include "platform/net/LocalPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

bool ParseIpv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

// Asks the kernel for the one TCP socket with these ends; -1: the interface cannot be used here
// (the tables are read instead), 0: not found, 1: found.
int QuerySockDiag(const in_addr& src, unsigned srcPort, const in_addr& dst, unsigned dstPort, uid_t& uid) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All states and no cookie: the kernel matches on the address and port fields alone.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(srcPort));
  message.request.id.idiag_dport = htons(static_cast<uint16_t>(dstPort));
  std::memcpy(message.request.id.idiag_src, &src, sizeof src);
  std::memcpy(message.request.id.idiag_dst, &dst, sizeof dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  timeval timeout{1, 0};
  // A one-second receive bound keeps a silent kernel from blocking the caller; a timeout leaves
  // the result at -1.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
      if (NLMSG_OK(reply, static_cast<unsigned>(got))) {
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
          uid = found->idiag_uid;
          result = 1;
        } else if (reply->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
          // ENOENT means no such socket (0); any other kernel error, like an unexpected reply,
          // falls back to the tables (-1).
          result = error->error == -ENOENT ? 0 : -1;
        }
      }
    }
  }
  close(fd);
  return result;
}

// "0100007F:0FA0" (IPv4, the address as the kernel's 32-bit word) or the 32 hex digits of an
// IPv6 address (four such words); IPv4-mapped IPv6 addresses count as their IPv4 address.
bool ParseTableEnd(const std::string& text, bool ipv6, in_addr& address, unsigned& port) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  unsigned long portValue = 0;
  // "%lx" reads the port as hex: "0FA0" is port 4000.
  if (std::sscanf(text.c_str() + colon + 1, "%lx", &portValue) != 1) return false;
  port = static_cast<unsigned>(portValue);
  uint32_t words[4] = {};
  const int count = ipv6 ? 4 : 1;
  // The host part must be exactly 8 hex digits for IPv4 or 32 for IPv6; any other length skips the
  // row.
  if (host.size() != static_cast<std::size_t>(8 * count)) return false;
  for (int i = 0; i < count; ++i) {
    unsigned long word = 0;
    if (std::sscanf(host.substr(8 * i, 8).c_str(), "%lx", &word) != 1) return false;
    words[i] = static_cast<uint32_t>(word);
  }
  if (!ipv6) {
    // The kernel prints the address as its native 32-bit word, so reading it back with %lx on the
    // same machine restores the bytes of s_addr unchanged.
    address.s_addr = words[0];
    return true;
  }
  // ::ffff:a.b.c.d
  const uint32_t mapped = htonl(0x0000FFFFu);
  // The mapped prefix is compared as the word the kernel would print, hence htonl; any other IPv6
  // address is not an IPv4 peer.
  if (words[0] != 0 || words[1] != 0 || words[2] != mapped) return false;
  address.s_addr = words[3];
  return true;
}

bool ReadTable(const char* path, bool ipv6, const TcpEndpoints& connection, uid_t& uid) {
  std::ifstream file(path);
  if (!file) return false;
  std::stringstream text;
  text << file.rdbuf();
  return FindUidInTcpTable(text.str(), ipv6, connection, uid);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  in_addr parsed{};
  return ParseIpv4(address, parsed) && (ntohl(parsed.s_addr) >> 24) == 127;
}

uid_t GetEffectiveUid() { return geteuid(); }

bool FindUidInTcpTable(const std::string& table, bool ipv6, const TcpEndpoints& connection, uid_t& uid) {
  in_addr peer{};
  in_addr local{};
  if (!ParseIpv4(connection.peerAddress, peer) || !ParseIpv4(connection.localAddress, local)) return false;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, ownEnd, remoteEnd, state, queues, timer, retransmits;
    unsigned long owner = 0;
    // The uid is the eighth whitespace-separated field, the queue pair and the timer pair each
    // being one colon-joined field; shorter rows are skipped.
    if (!(fields >> slot >> ownEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> owner)) continue;
    in_addr ownAddress{}, remoteAddress{};
    unsigned ownPort = 0, remotePort = 0;
    if (!ParseTableEnd(ownEnd, ipv6, ownAddress, ownPort) || !ParseTableEnd(remoteEnd, ipv6, remoteAddress, remotePort)) {
      continue;
    }
    // Seen from the peer's side: its own end is our peer address and port, its remote end our
    // local ones; the first such row wins.
    if (ownAddress.s_addr == peer.s_addr && ownPort == connection.peerPort && remoteAddress.s_addr == local.s_addr &&
        remotePort == connection.localPort) {
      uid = static_cast<uid_t>(owner);
      return true;
    }
  }
  return false;
}

bool FindLocalPeerUid(const TcpEndpoints& connection, uid_t& uid) {
  in_addr peer{};
  in_addr local{};
  // Both ends must be IPv4 text, otherwise neither the netlink query nor the tables are tried.
  if (!ParseIpv4(connection.peerAddress, peer) || !ParseIpv4(connection.localAddress, local)) return false;
  // Source is the peer and destination is us, because the socket asked about is the peer's.
  const int answer = QuerySockDiag(peer, connection.peerPort, local, connection.localPort, uid);
  if (answer >= 0) {
    if (answer == 1) return true;
  }
  // Not found over netlink (or no netlink): a peer with an IPv6 socket shows in tcp6 only. The
  // tables are read below /proc/self: a /proc that shows processes only (the service's unit asks
  // for one) has no /proc/net, and the process's own directory still holds them.
  return ReadTable("/proc/self/net/tcp", false, connection, uid) ||
         ReadTable("/proc/self/net/tcp6", true, connection, uid);
}

}  // namespace platform
