#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "jobs/transport/DataSocket.h"
#include "jobs/transport/RecSocket.h"
#include "platform/net/AsyncSocket.h"
#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;
using platform::AsyncSocket;
using platform::MessageLoop;
using looptest::PumpUntil;

namespace {

using looptest::FreeLoopbackPort;


// A print server on a blocking socket driven from the test thread between pumps.
struct Server {
  AsyncSocket socket;
  Bytes got;
  bool Connect(DWORD port) {
    socket.SetBlocking(5000);
    return socket.Connect("127.0.0.1", port);
  }
  void Send(const Bytes& bytes) { ASSERT_EQ(socket.Send(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size())); }
  // Pumps the client's loop until `n` bytes have come back.
  Bytes Expect(size_t n) {
    char buf[4096];
    PumpUntil([&] {
      while (got.size() < n) {
        pollfd pfd{socket.Handle(), POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) return false;
        int r = socket.Receive(buf, sizeof buf);
        if (r <= 0) return true;
        got.append(buf, static_cast<size_t>(r));
      }
      return true;
    });
    Bytes out = got.substr(0, std::min(n, got.size()));
    got.erase(0, out.size());
    return out;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.port = FreeLoopbackPort();
  }

  ProtoHarness harness;
  // The listening port and the trashing locks the connections take.
  clienttest::FakeClient& host = harness.client;
};

}  // namespace

TEST_F(TransportTest, PortOutsideRangeCreatesNoListener) {
  for (DWORD port : {0u, 65535u}) {
    host.port = port;
    CRecSocket listener(harness.env);
    EXPECT_EQ(listener.StartListener(), ERROR_INVALID_PARAMETER) << port;
    EXPECT_FALSE(listener.IsOpen());
  }
}

TEST_F(TransportTest, RawJobThroughSocketAndPeerCloseEndsAtNextCheck) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(), 0);
  Server server;
  ASSERT_TRUE(server.Connect(host.port));
  EXPECT_EQ(server.Expect(1), Ack({0}));
  ASSERT_EQ(listener.GetConnectionCount(), 1u);

  // Command 7 with two packets whose data spans many 511-byte receives.
  Bytes job(20000, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>((i * 31) ^ (i >> 7));
  server.Send(Header(7));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  server.Send(Packet(1, job.substr(0, 12000)));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  server.Send(Packet(0, job.substr(12000)));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  EXPECT_EQ(harness.print.data, job);
  EXPECT_EQ(harness.print.closes, 1);

  server.socket.Close();
  CDataSocket* connection = listener.GetConnection(0);
  ASSERT_TRUE(PumpUntil([&] { return connection->GetProto()->IsFinished(); }));
  EXPECT_EQ(listener.GetConnectionCount(), 1u);  // not deleted at once
  listener.CheckSockets();
  EXPECT_EQ(listener.GetConnectionCount(), 0u);
  EXPECT_GT(host.locks, 0);
  EXPECT_EQ(host.locks, host.unlocks);
}

TEST_F(TransportTest, ResetByPeerTakesTheClosePath) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(), 0);
  Server server;
  ASSERT_TRUE(server.Connect(host.port));
  server.Expect(1);
  server.Send(Header(13));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  linger hard{1, 0};
  setsockopt(server.socket.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  server.socket.Close();
  ASSERT_TRUE(PumpUntil([&] { return listener.GetConnection(0)->GetProto()->IsFinished(); }));
  listener.CheckSockets();
  EXPECT_EQ(listener.GetConnectionCount(), 0u);
}

TEST_F(TransportTest, FinishedConnectionInTheMiddleIsDeletedOthersStay) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(), 0);
  Server servers[3];
  for (auto& s : servers) {
    ASSERT_TRUE(s.Connect(host.port));
    s.Expect(1);
  }
  ASSERT_EQ(listener.GetConnectionCount(), 3u);
  CDataSocket* first = listener.GetConnection(0);
  CDataSocket* last = listener.GetConnection(2);
  listener.GetConnection(1)->GetProto()->SetFinished();
  listener.SetChecksEnabled(FALSE);  // the trashing lock holds off the check
  listener.CheckSockets();
  EXPECT_EQ(listener.GetConnectionCount(), 3u);
  listener.SetChecksEnabled(TRUE);
  listener.CheckSockets();
  ASSERT_EQ(listener.GetConnectionCount(), 2u);
  EXPECT_EQ(listener.GetConnection(0), first);
  EXPECT_EQ(listener.GetConnection(1), last);
}

TEST_F(TransportTest, SendsAreQueuedInOrderAndTheConnectionEndsAfterTheFlush) {
  AsyncSocket acceptor;
  ASSERT_TRUE(acceptor.Create(0, "127.0.0.1"));
  ASSERT_TRUE(acceptor.Listen(5));
  std::string address;
  UINT port = 0;
  acceptor.GetSockName(address, port);
  Server reader;
  ASSERT_TRUE(reader.Connect(port));
  CDataSocket socket(harness.env);
  ASSERT_TRUE(PumpUntil([&] { return acceptor.Accept(socket) == TRUE; }));

  // Far more than the socket buffers take while the peer reads nothing.
  Bytes big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(socket.Send(big.data(), 1 << 22), 1 << 22);
  EXPECT_EQ(socket.Send(big.data() + (1 << 22), static_cast<int>(big.size()) - (1 << 22)),
            static_cast<int>(big.size()) - (1 << 22));
  EXPECT_GT(socket.GetPendingSendSize(), 0u);
  socket.GetProto()->SetFinished();
  EXPECT_FALSE(socket.IsDone());  // finished, but bytes still wait
  socket.Disconnect();
  EXPECT_TRUE(socket.IsOpen());

  Bytes got;
  char buf[65536];
  ASSERT_TRUE(PumpUntil([&] {
    int r = 0;
    pollfd pfd{reader.socket.Handle(), POLLIN, 0};
    while (poll(&pfd, 1, 0) > 0 && (r = reader.socket.Receive(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    return r == 0 && poll(&pfd, 1, 0) > 0;  // the end of the stream has been seen
  }, 20000));
  EXPECT_TRUE(got == big);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_TRUE(socket.IsDone());
}

TEST_F(TransportTest, TwoListenersKeepTheirOwnConnections) {
  CRecSocket loopback(harness.env, "127.0.0.1"), any(harness.env, "127.0.0.2");
  ASSERT_EQ(loopback.StartListener(), 0);
  ASSERT_EQ(any.StartListener(), 0);
  Server a, b;
  ASSERT_TRUE(a.Connect(host.port));
  a.Expect(1);
  b.socket.SetBlocking(5000);
  ASSERT_TRUE(b.socket.Connect("127.0.0.2", host.port));
  b.Expect(1);
  EXPECT_EQ(loopback.GetConnectionCount(), 1u);
  EXPECT_EQ(any.GetConnectionCount(), 1u);
  b.socket.Close();
  ASSERT_TRUE(PumpUntil([&] { return any.GetConnection(0)->GetProto()->IsFinished(); }));
  loopback.CheckSockets();
  any.CheckSockets();
  EXPECT_EQ(loopback.GetConnectionCount(), 1u);
  EXPECT_EQ(any.GetConnectionCount(), 0u);
}

TEST_F(TransportTest, SendsFromAnotherThreadGoOutOnTheSocketsThreadInOrder) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(), 0);
  Server server;
  ASSERT_TRUE(server.Connect(host.port));
  EXPECT_EQ(server.Expect(1), Ack({0}));
  CDataSocket* socket = listener.GetConnection(0);
  std::thread([socket] {
    for (char c = 'a'; c <= 'e'; ++c) EXPECT_EQ(socket->Send(&c, 1), 1);
  }).join();
  // Nothing has gone out from the other thread; the socket's thread sends when it pumps.
  pollfd pfd{server.socket.Handle(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 20), 0);
  EXPECT_EQ(server.Expect(5), "abcde");
}
