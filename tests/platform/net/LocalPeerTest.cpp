/*
 * Tests finding which account owns the other end of a loopback TCP connection. The table test
 * feeds kernel-format TCP table text to FindUidInTcpTable directly; the other tests open a real
 * connection through LoopbackPair and ask FindLocalPeerUid for its owner, once as the same user
 * and once, under root, from a child that switched accounts. A last test checks the loopback
 * address check.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/net/LocalPeer.h"

namespace {

// A listener on 127.0.0.1 and the accepted end of one connection to it.
struct LoopbackPair {
  LoopbackPair() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port = ntohs(address.sin_port);
  }
  ~LoopbackPair() {
    if (accepted >= 0) close(accepted);
    close(listener);
  }
  // Connects a socket to the listener (from the calling process).
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? fd : -1;
  }
  // The accepted connection's ends as the client sees them.
  platform::TcpEndpoints Accept() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Blocks until a connection is queued; the accepted descriptor is kept so the destructor
    // closes it.
    accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    return {"127.0.0.1", port, "127.0.0.1", ntohs(peer.sin_port)};
  }
  int listener = -1;
  int accepted = -1;
  unsigned port = 0;
};

}  // namespace

TEST(LocalPeerTest, TheTablesOfTheKernelAreReadForBothAddressFamilies) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
      "   1: 0100007F:9C41 0100007F:0FA1 01 00000000:00000000 00:00000000 00000000   999        0 2 1\n"
      "   2: 0100007F:9C41 0100007F:0FA0 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:0FA0 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 4 1\n";
  // Only row 2 of the IPv4 table matches: local 9C41 is port 40001 and remote 0FA0 is port 4000,
  // the two ports of ends, so its uid 1000 comes back; row 1 shares port 40001 but its remote is
  // 0FA1 (4001), and row 0 is the listener on 4000.
  const platform::TcpEndpoints ends{"127.0.0.1", 4000, "127.0.0.1", 40001};
  uid_t uid = 0;
  ASSERT_TRUE(platform::FindUidInTcpTable(v4, false, ends, uid));
  EXPECT_EQ(uid, 1000u);
  // The IPv6 table holds the same ports on IPv4-mapped addresses, and the true flag reads that
  // layout.
  ASSERT_TRUE(platform::FindUidInTcpTable(v6, true, ends, uid));
  EXPECT_EQ(uid, 1001u);
  // A port or an address that no row carries gives false.
  EXPECT_FALSE(platform::FindUidInTcpTable(v4, false, {"127.0.0.1", 4002, "127.0.0.1", 40001}, uid));
  EXPECT_FALSE(platform::FindUidInTcpTable(v4, false, {"127.0.0.1", 4000, "127.0.0.2", 40001}, uid));
}

TEST(LocalPeerTest, APeerOnThisMachineIsFoundWithItsOwner) {
  LoopbackPair pair;
  const int client = pair.Connect();
  ASSERT_GE(client, 0);
  const platform::TcpEndpoints ends = pair.Accept();
  uid_t uid = 12345;
  ASSERT_TRUE(platform::FindLocalPeerUid(ends, uid));
  // Both ends belong to this process, so the owner is this process's effective uid.
  EXPECT_EQ(uid, platform::GetEffectiveUid());
  close(client);
  // Once the peer's socket has gone (and with ports nobody uses), nothing is found.
  platform::TcpEndpoints gone = ends;
  gone.peerPort = 1;
  EXPECT_FALSE(platform::FindLocalPeerUid(gone, uid));
}

TEST(LocalPeerTest, APeerOfAnotherAccountIsFoundWithThatAccount) {
  if (platform::GetEffectiveUid() != 0) GTEST_SKIP() << "switching to another account needs root";
  LoopbackPair pair;
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    // Group first: once setuid drops root, setgid would no longer be allowed.
    const bool ok = setgid(65534) == 0 && setuid(65534) == 0;
    const int fd = ok ? pair.Connect() : -1;
    byte = fd >= 0 ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    // Reached only after the parent writes to done, so the child's socket stays open during the
    // lookup.
    _exit(0);
  }
  char connected = 0;
  ASSERT_EQ(read(ready[0], &connected, 1), 1);
  ASSERT_EQ(connected, 1);
  const platform::TcpEndpoints ends = pair.Accept();
  uid_t uid = 0;
  EXPECT_TRUE(platform::FindLocalPeerUid(ends, uid));
  EXPECT_EQ(uid, 65534u);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(LocalPeerTest, LoopbackAddresses) {
  EXPECT_TRUE(platform::IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(platform::IsLoopbackAddress("127.1.2.3"));
  EXPECT_FALSE(platform::IsLoopbackAddress("128.0.0.1"));
  // Only numeric 127.x.x.x addresses count; a name such as localhost is not looked up.
  EXPECT_FALSE(platform::IsLoopbackAddress("localhost"));
}
