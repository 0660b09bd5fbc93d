// Who is at the other end of a TCP connection when that end is on this machine: its socket is
// looked up among the kernel's TCP sockets (the socket-diagnostics netlink interface, else the
// process's tables in /proc/self/net, which a sandbox without netlink and with a /proc of
// processes only still shows), and its owner's user id is the answer.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

// The two ends of an IPv4 TCP connection as this side sees them (dotted addresses).
struct TcpEndpoints {
  std::string localAddress;
  unsigned localPort = 0;
  std::string peerAddress;
  unsigned peerPort = 0;
};

// Whether `address` is a loopback address (127.0.0.0/8).
bool IsLoopbackAddress(const std::string& address);

// The user id owning the socket whose local end is the connection's peer end and whose remote
// end is the connection's local end. False when no such socket is found (the peer is on another
// machine, in another network namespace, or gone).
bool FindLocalPeerUid(const TcpEndpoints& connection, uid_t& uid);

// The effective user id of this process.
uid_t GetEffectiveUid();

// The lookup in the table text of /proc/self/net/tcp or tcp6 (for tests of the parsing).
bool FindUidInTcpTable(const std::string& table, bool ipv6, const TcpEndpoints& connection, uid_t& uid);

}  // namespace platform
