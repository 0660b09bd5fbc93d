#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "jobs/protocol/JobMemoryBudget.h"
#include "jobs/replies/ReplyCommands.h"
#include "jobs/transport/DataSocket.h"
#include "jobs/transport/RecSocket.h"
#include "platform/net/AsyncSocket.h"
#include "platform/loop/MessageLoop.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/SocketCensusTestSupport.h"

using namespace prototest;
using platform::AsyncSocket;
using platform::MessageLoop;
using looptest::PumpUntil;
using sockettest::AcceptedFrom;
using sockettest::AcceptedOn;
using sockettest::PeerClosesTaken;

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

// Waits until the client listening on `port` has read everything `server` sent.
bool AllRead(Server& server, DWORD port) {
  const int connection = AcceptedFrom(port, server.socket.Handle());
  return connection >= 0 && PumpUntil([&] {
    int unsent = 0, unread = 0;
    return ioctl(server.socket.Handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0 &&
           ioctl(connection, FIONREAD, &unread) == 0 && unread == 0;
  });
}

// Whether the client still serves `server`: a command is answered.
bool Served(Server& server) {
  server.Send(Header(8));
  return server.Expect(1) == Ack({1}) && server.Expect(4).size() == 4;
}

// Waits until the client has ended the server's connection (closed or reset).
bool EndedByClient(Server& server) {
  return PumpUntil([&] {
    pollfd pfd{server.socket.Handle(), POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return false;
    char buf[65536];
    return server.socket.Receive(buf, sizeof buf) <= 0;
  });
}

// Connects `server` to `socket` without a listener of the client in between.
bool ConnectDirectly(Server& server, CDataSocket& socket) {
  AsyncSocket acceptor;
  std::string address;
  UINT port = 0;
  return acceptor.Create(0, "127.0.0.1") && acceptor.Listen(5) && acceptor.GetSockName(address, port) &&
         server.Connect(port) && PumpUntil([&] { return acceptor.Accept(socket) == TRUE; });
}

Bytes NoisyBytes(size_t size) {
  std::mt19937 random(7);
  Bytes out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.port = FreeLoopbackPort();
  }
  void CheckAt(CRecSocket& listener, std::int64_t seconds) {
    harness.now = static_cast<double>(seconds) * 1000.0;
    listener.CheckSockets();
  }
  std::int64_t Clock() const { return static_cast<std::int64_t>(harness.now / 1000.0); }

  ProtoHarness harness;
  // The listening port and the trashing locks the connections take.
  clienttest::FakeClient& host = harness.client;
};

}  // namespace

TEST_F(TransportTest, PortOutsideRangeCreatesNoListener) {
  for (DWORD port : {0u, 65535u}) {
    host.port = port;
    CRecSocket listener(harness.env);
    EXPECT_EQ(listener.StartListener(host.port), ERROR_INVALID_PARAMETER) << port;
    EXPECT_FALSE(listener.IsOpen());
  }
}

TEST_F(TransportTest, RawJobThroughSocketAndPeerCloseEndsAtNextCheck) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  Server server;
  ASSERT_TRUE(server.Connect(host.port));
  EXPECT_EQ(server.Expect(1), Ack({0}));
  ASSERT_EQ(AcceptedOn(host.port).size(), 1u);

  // Command 7 with two packets whose data spans many 511-byte receives.
  Bytes job(20000, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>((i * 31) ^ (i >> 7));
  server.Send(Header(7));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  server.Send(Packet(1, job.substr(0, 12000)));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  server.Send(Packet(0, job.substr(12000)));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  EXPECT_TRUE(harness.print.data == job);
  EXPECT_EQ(harness.print.closes, 1);

  server.socket.Close();
  ASSERT_TRUE(PeerClosesTaken(host.port));
  EXPECT_EQ(AcceptedOn(host.port).size(), 1u);  // not deleted at once
  listener.CheckSockets();
  EXPECT_EQ(AcceptedOn(host.port).size(), 0u);
  EXPECT_GT(host.locks, 0);
  EXPECT_EQ(host.locks, host.unlocks);
}

TEST_F(TransportTest, ResetByPeerTakesTheClosePath) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  Server server;
  ASSERT_TRUE(server.Connect(host.port));
  server.Expect(1);
  server.Send(Header(13));
  EXPECT_EQ(server.Expect(1), Ack({1}));
  linger hard{1, 0};
  setsockopt(server.socket.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  server.socket.Close();
  // Only a connection the reset has ended is deleted by a check.
  EXPECT_TRUE(PumpUntil([&] {
    listener.CheckSockets();
    return AcceptedOn(host.port).empty();
  }));
}

TEST_F(TransportTest, FinishedConnectionInTheMiddleIsDeletedOthersStay) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  Server servers[3];
  for (auto& s : servers) {
    ASSERT_TRUE(s.Connect(host.port));
    s.Expect(1);
  }
  ASSERT_EQ(AcceptedOn(host.port).size(), 3u);
  const int first = AcceptedFrom(host.port, servers[0].socket.Handle());
  const int last = AcceptedFrom(host.port, servers[2].socket.Handle());
  servers[1].socket.Close();
  ASSERT_TRUE(PeerClosesTaken(host.port));
  listener.SetChecksEnabled(FALSE);  // the trashing lock holds off the check
  listener.CheckSockets();
  EXPECT_EQ(AcceptedOn(host.port).size(), 3u);
  listener.SetChecksEnabled(TRUE);
  listener.CheckSockets();
  ASSERT_EQ(AcceptedOn(host.port).size(), 2u);
  EXPECT_EQ(AcceptedFrom(host.port, servers[0].socket.Handle()), first);
  EXPECT_EQ(AcceptedFrom(host.port, servers[2].socket.Handle()), last);
  EXPECT_TRUE(Served(servers[0]));
  EXPECT_TRUE(Served(servers[2]));
}

TEST_F(TransportTest, SendsAreQueuedInOrderAndTheConnectionEndsAfterTheFlush) {
  Server reader;
  CDataSocket socket(harness.env);
  ASSERT_TRUE(ConnectDirectly(reader, socket));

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
  ASSERT_EQ(loopback.StartListener(host.port), 0);
  ASSERT_EQ(any.StartListener(host.port), 0);
  Server a, b;
  ASSERT_TRUE(a.Connect(host.port));
  a.Expect(1);
  b.socket.SetBlocking(5000);
  ASSERT_TRUE(b.socket.Connect("127.0.0.2", host.port));
  b.Expect(1);
  a.socket.Close();
  b.socket.Close();
  ASSERT_TRUE(PeerClosesTaken(host.port));
  // Each check deletes its own listener's finished connection and no other.
  loopback.CheckSockets();
  ASSERT_EQ(AcceptedOn(host.port).size(), 1u);
  any.CheckSockets();
  EXPECT_EQ(AcceptedOn(host.port).size(), 0u);
}

TEST_F(TransportTest, SendsFromAnotherThreadGoOutOnTheSocketsThreadInOrder) {
  Server server;
  CDataSocket socket(harness.env);
  ASSERT_TRUE(ConnectDirectly(server, socket));
  std::thread([&socket] {
    for (char c = 'a'; c <= 'e'; ++c) EXPECT_EQ(socket.Send(&c, 1), 1);
  }).join();
  // Nothing has gone out from the other thread; the socket's thread sends when it pumps.
  pollfd pfd{server.socket.Handle(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 20), 0);
  EXPECT_EQ(server.Expect(5), "abcde");
}

// In every state that waits for the peer, a connection the peer does not move on within
// "ConnIdleTimeout" is ended (and deleted) at the first check after it, and not before.
TEST_F(TransportTest, PeersThatStallAreEndedInEveryStateThatWaitsForThem) {
  CReplyCommands replies;
  harness.env.commands = &replies;
  host.connIdleTimeout = 5;
  const Bytes packet = Packet(1, NoisyBytes(20000));
  struct Step {
    Bytes send;
    Bytes answer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing after Ack0", {}},
      {"one byte of a header", {{Header(7).substr(0, 1), ""}}},
      {"half a header", {{Header(7).substr(0, 18), ""}}},
      {"an HTTP request without its empty line", {{"GET / HTTP/1.1\r\n", ""}}},
      {"command 13 without its job header", {{Header(13), Ack({1})}}},
      {"half a job header", {{Header(13), Ack({1})}, {JobInfo({}).substr(0, 5), ""}}},
      {"half a packet header", {{Header(7), Ack({1})}, {packet.substr(0, 4), ""}}},
      {"command 7 part-way through a packet", {{Header(7), Ack({1})}, {packet.substr(0, 3000), ""}}},
      {"command 3 part-way through its text", {{Header(3, 2, "3", 300), Ack({1})}, {"Hello", ""}}},
      {"answered and never closed", {{Header(8), Ack({1}) + Le32(host.packetSize)}}},
  };
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    ASSERT_TRUE(server.Connect(host.port));
    EXPECT_EQ(server.Expect(1), Ack({0}));
    ASSERT_EQ(AcceptedOn(host.port).size(), 1u);
    for (const Step& step : c.steps) {
      server.Send(step.send);
      EXPECT_EQ(server.Expect(step.answer.size()), step.answer);
    }
    ASSERT_TRUE(AllRead(server, host.port));
    const std::int64_t start = Clock();
    CheckAt(listener, start);
    CheckAt(listener, start + 5);
    EXPECT_EQ(AcceptedOn(host.port).size(), 1u);
    CheckAt(listener, start + 6);
    EXPECT_EQ(AcceptedOn(host.port).size(), 0u);
    EXPECT_TRUE(EndedByClient(server));
  }
}

// A byte now and then is no progress; a large unit that arrives steadily is, however long it takes.
TEST_F(TransportTest, OneByteNowAndThenIsNoProgressButSteadyDataIs) {
  host.connIdleTimeout = 5;
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  Server trickler, steady;
  for (Server* server : {&trickler, &steady}) {
    ASSERT_TRUE(server->Connect(host.port));
    EXPECT_EQ(server->Expect(1), Ack({0}));
  }
  steady.Send(Header(7));
  EXPECT_EQ(steady.Expect(1), Ack({1}));
  const Bytes job = NoisyBytes(60000);
  const Bytes packet = Packet(0, job);
  const Bytes header = Header(7);
  size_t sentPacket = 0;
  const std::int64_t start = Clock();
  // Every two seconds: one byte of a header, and 2500 bytes of the packet.
  for (size_t step = 0; sentPacket < packet.size(); ++step) {
    if (step < 3) trickler.Send(header.substr(step, 1));
    const size_t piece = std::min<size_t>(2500, packet.size() - sentPacket);
    steady.Send(packet.substr(sentPacket, piece));
    sentPacket += piece;
    if (step < 3) {
      ASSERT_TRUE(AllRead(trickler, host.port));
    }
    ASSERT_TRUE(AllRead(steady, host.port));
    CheckAt(listener, start + 2 * static_cast<std::int64_t>(step));
    if (step == 2) {
      EXPECT_EQ(AcceptedOn(host.port).size(), 2u);
    } else if (step == 3) {
      EXPECT_EQ(AcceptedOn(host.port).size(), 1u);  // the trickler, 6 s after its first byte
    }
  }
  EXPECT_TRUE(EndedByClient(trickler));
  EXPECT_EQ(steady.Expect(1), Ack({1}));
  EXPECT_EQ(harness.print.data, job);
}

// An answer the peer does not take holds its memory in the budget of all connections: one that
// does not fit ends its connection at once, the others are ended once "ConnIdleTimeout" passes
// without the peer taking any; a peer that reads slowly but steadily gets the whole answer.
TEST_F(TransportTest, AnswersThatPeersDoNotTakeAreBoundedAndEndedAfterTheTimeout) {
  CReplyCommands replies;
  harness.env.commands = &replies;
  for (int id = 1; id <= 20000; ++id)
    host.records.push_back({"Printer " + std::to_string(id) + std::string(90, 'n'), "Class", std::string(90, 'd'), id});
  CJobMemoryBudget unsent(std::size_t{64} << 20);
  harness.env.unsentMemory = &unsent;
  host.connIdleTimeout = 5;
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  // Peers that read nothing, with small buffers, ask for the wide printer list.
  auto askAndReadNothing = [&](int& fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(host.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const Bytes request = Header(14);
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  };
  int first = -1, second = -1;
  askAndReadNothing(first);
  ASSERT_TRUE(PumpUntil([&] { return unsent.GetHeld() > 0; }));
  const std::size_t held = unsent.GetHeld();
  // Room left for half as much: the second, equal answer does not fit and ends its connection.
  const std::size_t taken = unsent.GetLimit() - held - held / 2;
  ASSERT_TRUE(unsent.TryReserve(taken));
  askAndReadNothing(second);
  // The second connection is ended at once: the client's end no longer takes part.
  ASSERT_TRUE(PumpUntil([&] {
    const std::vector<sockettest::TcpEnd> ends = AcceptedOn(host.port);
    return ends.size() == 2 &&
           std::count_if(ends.begin(), ends.end(), [](const auto& end) { return end.state == TCP_ESTABLISHED; }) == 1;
  }));
  EXPECT_EQ(unsent.GetHeld(), held + taken);
  const std::int64_t start = Clock();
  CheckAt(listener, start);
  EXPECT_EQ(AcceptedOn(host.port).size(), 1u);
  unsent.Release(taken);

  Server reader;
  ASSERT_TRUE(reader.Connect(host.port));
  EXPECT_EQ(reader.Expect(1), Ack({0}));
  reader.Send(Header(14));
  EXPECT_EQ(reader.Expect(1), Ack({1}));
  const Bytes listHeader = reader.Expect(8);
  const size_t listSize = 4 + (static_cast<unsigned char>(listHeader[0]) | static_cast<unsigned char>(listHeader[1]) << 8 |
                               static_cast<unsigned char>(listHeader[2]) << 16 | static_cast<unsigned char>(listHeader[3]) << 24);
  size_t got = listHeader.size();
  CheckAt(listener, start + 5);
  EXPECT_EQ(AcceptedOn(host.port).size(), 2u);
  CheckAt(listener, start + 6);  // the first peer took nothing
  EXPECT_EQ(AcceptedOn(host.port).size(), 1u);
  // The reader takes 256 KiB every four seconds, and gets the whole answer.
  for (std::int64_t t = start + 10; got < listSize; t += 4) {
    const size_t piece = reader.Expect(std::min<size_t>(256 * 1024, listSize - got)).size();
    if (piece == 0) break;
    got += piece;
    CheckAt(listener, t);
  }
  EXPECT_EQ(got, listSize);
  EXPECT_EQ(unsent.GetHeld(), 0u);
  // The peers that took nothing find their connections ended.
  for (int fd : {first, second}) {
    char buf[65536];
    ssize_t n = 1;
    for (pollfd pfd{fd, POLLIN, 0}; n > 0 && poll(&pfd, 1, 5000) > 0;) n = recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(n, 0);
    close(fd);
  }
}

// Job data are read into their packet's buffers, a packet's header and data in one read once a
// packet has gone before: however the server's writes split the packets, every packet is printed
// and answered on its own, a corrupt one with its own failure. The server waits for each packet's
// answer before it sends the next, so bytes that one read brings behind a packet, whether the
// next packet or one byte, are its fault: the job fails with 0 and the connection ends, for the
// first packet as for later ones, for data read in place as for data beyond the buffer in place.
TEST_F(TransportTest, PacketsReadIntoTheirBuffersWhateverTheWritesAndNothingMayFollowThem) {
  CRecSocket listener(harness.env, "127.0.0.1");
  ASSERT_EQ(listener.StartListener(host.port), 0);
  const Bytes a = NoisyBytes(30000), b = NoisyBytes(20000) + Bytes(9000, 'b'), c(40000, 'c');
  const Bytes small = NoisyBytes(1000);
  const Bytes corrupt = Le16(1) + Le32(5000) + Le32(40000) + NoisyBytes(5000);
  struct Case {
    const char* what;
    // The server's writes; the client reads all of one before the next is written.
    std::vector<Bytes> writes;
    Bytes answers;
    Bytes printed;
  } const cases[] = {
      {"each packet in one write", {Packet(1, a), Packet(1, b), Packet(0, c)}, Ack({1, 1, 1}), a + b + c},
      {"headers and data split",
       {Packet(1, a), Packet(1, b).substr(0, 4), Packet(1, b).substr(4, 5000), Packet(1, b).substr(5004),
        Packet(0, c).substr(0, 12), Packet(0, c).substr(12)},
       Ack({1, 1, 1}),
       a + b + c},
      {"corrupt packet behind good ones", {Packet(1, a), Packet(1, b), corrupt}, Ack({1, 1, 0}), a + b},
      {"next packet behind a later one", {Packet(1, a), Packet(1, b) + Packet(0, c)}, Ack({1, 0}), a},
      {"a byte behind the first packet", {Packet(1, a) + "x"}, Ack({0}), ""},
      {"a byte behind a later packet", {Packet(1, a), Packet(1, b) + "x"}, Ack({1, 0}), a},
      {"a byte behind the last packet", {Packet(1, a), Packet(0, c) + "x"}, Ack({1, 0}), a},
      {"a byte behind a packet larger than the buffer in place", {Packet(1, small), Packet(0, a) + "x"},
       Ack({1, 0}), small},
  };
  int closes = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    harness.print.data.clear();
    Server server;
    ASSERT_TRUE(server.Connect(host.port));
    EXPECT_EQ(server.Expect(1), Ack({0}));
    server.Send(Header(7));
    EXPECT_EQ(server.Expect(1), Ack({1}));
    for (const Bytes& write : test.writes) {
      server.Send(write);
      ASSERT_TRUE(AllRead(server, host.port));
    }
    EXPECT_EQ(server.Expect(test.answers.size()), test.answers);
    EXPECT_TRUE(harness.print.data == test.printed);
    if (test.answers.back() == 1) {
      ++closes;
    } else {
      listener.CheckSockets();
      EXPECT_TRUE(EndedByClient(server));
    }
    EXPECT_EQ(harness.print.closes, closes);
    server.socket.Close();
    ASSERT_TRUE(PeerClosesTaken(host.port));
    listener.CheckSockets();
  }
}
