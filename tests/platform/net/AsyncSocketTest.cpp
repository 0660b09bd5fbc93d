/*
 * Exercises an event-driven socket class on loopback, where each notification arrives as a virtual
 * callback carrying a Winsock-style error number, zero for success. Events records every callback
 * as a line such as "receive 0" and, by default, reads what arrived; Pair builds a listener, a
 * client and an accepted server end. Each test acts on a socket, then pumps the current thread's
 * message loop until the log shows the expected notification, so delivery depends on that loop
 * running on the test thread.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/AsyncSocket.h"
#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"

using namespace platform;
using looptest::PumpUntil;

namespace {

struct Events : AsyncSocket {
  std::vector<std::string> log;
  std::string received;
  // Cleared when a test wants bytes to stay queued, as the full-buffer test does so that the
  // sender's buffers fill.
  bool readOnReceive = true;
  void OnAccept(int e) override { log.push_back("accept " + std::to_string(e)); }
  void OnConnect(int e) override { log.push_back("connect " + std::to_string(e)); }
  void OnSend(int e) override { log.push_back("send " + std::to_string(e)); }
  void OnClose(int e) override { log.push_back("close " + std::to_string(e)); }
  void OnReceive(int e) override {
    log.push_back("receive " + std::to_string(e));
    if (!readOnReceive) return;
    // One read of at most 511 bytes per notification, and only this method appends to received, so
    // the 5000-byte transfer below needs at least ten receive notifications.
    char buf[511];
    int n = Receive(buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  }
  int Count(const std::string& entry) const {
    int n = 0;
    for (const auto& l : log) n += l == entry;
    return n;
  }
};


// A listener on an ephemeral loopback port with a connected pair.
struct Pair {
  Events listener, server, client;
  UINT port = 0;
  void Open() {
    // Port 0 asks for an ephemeral port, read back through GetSockName.
    ASSERT_TRUE(listener.Create(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(50));
    std::string addr;
    ASSERT_TRUE(listener.GetSockName(addr, port));
    // Connect on a fresh non-blocking socket reports false with WSAEWOULDBLOCK; success arrives
    // later as "connect 0", and the listener's "accept 0" must be seen before Accept hands the
    // connection to server.
    EXPECT_FALSE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(PumpUntil([&] { return listener.Count("accept 0") == 1 && client.Count("connect 0") == 1; }));
    ASSERT_TRUE(listener.Accept(server));
  }
};

}  // namespace

TEST(AsyncSocketTest, AcceptConnectReceiveInOrderAndPeerCloseIsCloseEvent) {
  Pair p;
  p.Open();
  std::string data(5000, '\0');
  // i * 7 steps through every byte value, so zero and high bytes must survive the transfer
  // unchanged.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(p.client.Send(data.data(), static_cast<int>(data.size())), 5000);
  ASSERT_TRUE(PumpUntil([&] { return p.server.received.size() == data.size(); }));
  EXPECT_EQ(p.server.received, data);
  std::string peer;
  UINT peerPort = 0;
  EXPECT_TRUE(p.server.GetPeerName(peer, peerPort));
  EXPECT_EQ(peer, "127.0.0.1");

  p.client.Close();
  ASSERT_TRUE(PumpUntil([&] { return p.server.Count("close 0") == 1; }));
  // The close is announced once, and nothing follows it.
  for (int i = 0; i < 20; ++i) MessageLoop::ForCurrentThread().PumpPending();
  EXPECT_EQ(p.server.Count("close 0"), 1);
  // After the peer's close, a read returns 0, the end-of-stream result.
  EXPECT_EQ(p.server.Receive(data.data(), 10), 0);
}

TEST(AsyncSocketTest, DataBeforeCloseIsReadFirst) {
  Pair p;
  p.Open();
  ASSERT_EQ(p.client.Send("last words", 10), 10);
  p.client.Close();
  ASSERT_TRUE(PumpUntil([&] { return p.server.Count("close 0") == 1; }));
  EXPECT_EQ(p.server.received, "last words");
  // The close entry is last, so the data was delivered through receive before it.
  EXPECT_EQ(p.server.log.back(), "close 0");
}

// A read posted by the owner may take the bytes an event of the socket announced before that
// event is handled: the event then finds nothing to read, which is no close.
TEST(AsyncSocketTest, ReadinessWithItsBytesAlreadyReadIsNoClose) {
  Pair p;
  p.Open();
  for (int round = 0; round < 20; ++round) {
    const std::string words = "round " + std::to_string(round) + " ";
    ASSERT_EQ(p.client.Send(words.data(), static_cast<int>(words.size())), static_cast<int>(words.size()));
    p.server.PostEvent(FD_READ, 0);
    // Taken before pumping: in round 0 the target is the earlier total plus 8 bytes for "round 0
    // ".
    const std::size_t expected = p.server.received.size() + words.size();
    ASSERT_TRUE(PumpUntil([&] { return p.server.received.size() == expected; }));
    for (int i = 0; i < 5; ++i) MessageLoop::ForCurrentThread().PumpPending();
    ASSERT_EQ(p.server.Count("close 0"), 0) << "round " << round;
  }
  p.client.Close();
  ASSERT_TRUE(PumpUntil([&] { return p.server.Count("close 0") == 1; }));
}

TEST(AsyncSocketTest, ConnectionRefusedAndResetCarryWinsockNumbers) {
  Events probe;
  ASSERT_TRUE(probe.Create(0, "127.0.0.1"));
  std::string addr;
  UINT freePort = 0;
  probe.GetSockName(addr, freePort);
  probe.Close();  // nothing listens there now
  Events client;
  if (!client.Connect("127.0.0.1", freePort)) {
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_TRUE(PumpUntil([&] { return !client.log.empty(); }));
    EXPECT_EQ(client.log.front(), "connect " + std::to_string(WSAECONNREFUSED));
  } else {
    FAIL() << "connected to a closed port";
  }

  Pair p;
  p.Open();
  p.client.SetBlocking(1000);
  // Linger on with a zero timeout: {1, 0} is what turns the next Close into a reset.
  linger hard{1, 0};
  setsockopt(p.client.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  p.client.Close();  // an abortive close: the server sees a reset
  ASSERT_TRUE(PumpUntil([&] { return !p.server.log.empty(); }));
  EXPECT_EQ(p.server.log.back(), "close " + std::to_string(WSAECONNRESET));
}

// A Winsock number as the administrator reads it: the system's error behind it, the thread's own
// when that one stands behind the number, else the number's own (an error posted to a socket, a
// name that does not resolve).
TEST(AsyncSocketTest, SocketErrorTextNamesTheSystemsErrorBehindTheNumber) {
  Events holder;
  ASSERT_TRUE(holder.Create(0, "127.0.0.1"));
  ASSERT_TRUE(holder.Listen(1));
  std::string addr;
  UINT port = 0;
  holder.GetSockName(addr, port);
  Events second;
  // The second bind on the listener's port fails, leaving WSAEADDRINUSE as this thread's last
  // error.
  ASSERT_FALSE(second.Create(port, "127.0.0.1"));
  ASSERT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(SocketErrorText(WSAEADDRINUSE), "98 (Address already in use)");
  // Not what the thread's last call met.
  EXPECT_EQ(SocketErrorText(WSAECONNREFUSED), "111 (Connection refused)");
  EXPECT_EQ(SocketErrorText(WSAECONNRESET), "104 (Connection reset by peer)");
  EXPECT_EQ(SocketErrorText(WSAHOST_NOT_FOUND), "11001 (the host name does not resolve)");
}

TEST(AsyncSocketTest, SyntheticEventsArriveAndCloseDropsThem) {
  Pair p;
  p.Open();
  // A posted FD_CLOSE reaches OnClose with its given code while the connection is still open.
  p.server.PostEvent(FD_CLOSE, 0);
  ASSERT_TRUE(PumpUntil([&] { return p.server.Count("close 0") == 1; }));

  p.client.PostEvent(FD_CLOSE, 0);
  p.client.PostEvent(FD_READ, 0);
  // Close comes before any pump, so both queued synthetic events must be dropped rather than
  // delivered.
  p.client.Close();
  for (int i = 0; i < 10; ++i) MessageLoop::ForCurrentThread().PumpPending();
  EXPECT_EQ(p.client.Count("close 0"), 0);
  EXPECT_EQ(p.client.Count("receive 0"), 0);
}

TEST(AsyncSocketTest, FullSendBufferReportsWouldBlockThenOnSend) {
  Pair p;
  p.Open();
  p.client.readOnReceive = false;
  std::string chunk(1 << 16, 'x');
  int sent = 0;
  // Up to 4096 chunks of 64 KiB, stopping at the first SOCKET_ERROR once the buffers on both sides
  // are full.
  for (int i = 0; i < 4096; ++i) {
    int n = p.server.Send(chunk.data(), static_cast<int>(chunk.size()));
    if (n == SOCKET_ERROR) {
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      break;
    }
    sent += n;
  }
  ASSERT_GT(sent, 0);
  // Sends that succeeded raise no send notification.
  EXPECT_EQ(p.server.Count("send 0"), 0);
  // The peer drains the data: the sender is told it may send again.
  std::vector<char> sink(1 << 16);
  int drained = 0;
  // Each predicate call also drains up to 64 KiB from the client, since the client no longer reads
  // on its own.
  ASSERT_TRUE(PumpUntil([&] {
    int n = p.client.Receive(sink.data(), static_cast<int>(sink.size()));
    if (n > 0) drained += n;
    return p.server.Count("send 0") == 1;
  }));
}

TEST(AsyncSocketTest, BlockingModeTimesOut) {
  Pair p;
  p.Open();
  ASSERT_TRUE(p.client.SetBlocking(50));
  char c;
  // With 50 ms set and nothing sent, the blocking read gives up with WSAETIMEDOUT.
  EXPECT_EQ(p.client.Receive(&c, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  ASSERT_EQ(p.server.Send("z", 1), 1);
  EXPECT_EQ(p.client.Receive(&c, 1), 1);
  EXPECT_EQ(c, 'z');

  Events listener;
  ASSERT_TRUE(listener.Create(0, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(1));
  std::string addr;
  UINT port;
  listener.GetSockName(addr, port);
  Events blocking;
  ASSERT_TRUE(blocking.SetBlocking(1000));
  // In blocking mode Connect returns true at once, unlike the false plus WSAEWOULDBLOCK of
  // Pair::Open.
  EXPECT_TRUE(blocking.Connect("127.0.0.1", port));
}

TEST(AsyncSocketTest, BindingAnOccupiedPortFailsWithAddressInUse) {
  Events a, b;
  ASSERT_TRUE(a.Create(0, "127.0.0.1"));
  ASSERT_TRUE(a.Listen(5));
  std::string addr;
  UINT port;
  a.GetSockName(addr, port);
  EXPECT_FALSE(b.Create(port, "127.0.0.1"));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}
