// Test helper: the TCP connections this process holds, as their descriptors show them. Tests see
// through it what a listener keeps (a deleted connection has given its descriptor back) without
// asking the listener.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/LoopTestSupport.h"

namespace sockettest {

// One TCP connection of this process.
struct TcpEnd {
  int fd = -1;
  unsigned localPort = 0;
  unsigned peerPort = 0;  // 0 once the connection is closed
  int state = 0;          // TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_CLOSE, ...
};

inline unsigned PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Every open TCP descriptor of this process that is not a listening socket.
inline std::vector<TcpEnd> TcpConnections() {
  std::vector<TcpEnd> ends;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return ends;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == own) continue;
    int type = 0, protocol = 0, listening = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    size = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 || protocol != IPPROTO_TCP) continue;
    size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    TcpEnd end;
    end.fd = fd;
    sockaddr_storage address{};
    size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) end.localPort = PortOf(address);
    size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) end.peerPort = PortOf(address);
    tcp_info info{};
    size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) end.state = info.tcpi_state;
    ends.push_back(end);
  }
  closedir(dir);
  return ends;
}

// The connections a listener on `port` accepted and still holds.
inline std::vector<TcpEnd> AcceptedOn(unsigned port) {
  std::vector<TcpEnd> ends = TcpConnections();
  ends.erase(std::remove_if(ends.begin(), ends.end(), [port](const TcpEnd& end) { return end.localPort != port; }),
             ends.end());
  return ends;
}

// The descriptor of the accepted connection whose peer is the local end `peerFd`; -1 when none.
inline int AcceptedFrom(unsigned port, int peerFd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(peerFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  for (const TcpEnd& end : AcceptedOn(port))
    if (end.peerPort == PortOf(address)) return end.fd;
  return -1;
}

// Pumps the loop until every connection accepted on `port` has answered its peer's close (none
// waits in CLOSE_WAIT any longer).
inline bool PeerClosesTaken(unsigned port) {
  return looptest::PumpUntil([port] {
    const std::vector<TcpEnd> ends = AcceptedOn(port);
    return std::none_of(ends.begin(), ends.end(), [](const TcpEnd& end) { return end.state == TCP_CLOSE_WAIT; });
  });
}

}  // namespace sockettest
