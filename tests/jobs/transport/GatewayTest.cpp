// The connection to the gateway on the real loop: a test gateway on a loopback socket, the client's
// connection kept by a listener, and a clock the test moves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "jobs/transport/DataSocket.h"
#include "jobs/transport/GatewayHost.h"
#include "jobs/transport/RecSocket.h"
#include "platform/loop/MessageLoop.h"
#include "platform/net/AsyncSocket.h"
#include "support/LogCaptureTestSupport.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/SocketCensusTestSupport.h"

using namespace prototest;
using looptest::PumpUntil;
using platform::AsyncSocket;

namespace {

constexpr DWORD kClientId = 0x01020304;
constexpr DWORD kAuthKey = 0xA1B2C3D4;

// The core's part: settings, replacements through the listener, the state and the program's end.
struct FakeGatewayHost : IGatewayHost {
  DWORD GetConnKeepAlive() override { return keepAlive; }
  int GetConnMode() override { return mode; }
  BOOL ConnectToGateway(CDataSocket* model, BOOL) override {
    ++replacements;
    return listener && listener->AddConnSvcSocketFromModel(model) == 0;
  }
  void SetTrayState(BOOL, int state, const std::string&, const char* name) override {
    states.push_back(state);
    names.push_back(name ? name : "");
  }
  void OnLoginRefused(BOOL, const std::string& gateway) override {
    ++refusals;
    refusedBy = gateway;
  }

  CRecSocket* listener = nullptr;
  DWORD keepAlive = 60;
  int mode = MODE_CONNSVC;
  int replacements = 0;
  std::vector<int> states;
  std::vector<std::string> names;
  int refusals = 0;
  std::string refusedBy;
};

// One accepted connection of the test gateway, read without blocking the client's loop.
struct GatewayLink {
  AsyncSocket socket;
  Bytes got;
  bool closed = false;

  void Send(const Bytes& bytes) {
    ASSERT_EQ(socket.Send(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // Reads what has arrived, pumping the client's loop for up to `maxMs`, until `n` bytes are there.
  Bytes Expect(size_t n, int maxMs = 5000) {
    PumpUntil([&] { return Poll(), got.size() >= n || closed; }, maxMs);
    Bytes out = got.substr(0, std::min(n, got.size()));
    got.erase(0, out.size());
    return out;
  }
  // Pumps a little and tells whether nothing new arrived.
  bool Quiet() {
    PumpUntil([] { return false; }, 50);
    Poll();
    return got.empty() && !closed;
  }
  bool WaitClosed() { return PumpUntil([&] { return Poll(), closed; }); }
  void Poll() {
    char buffer[4096];
    while (!closed) {
      pollfd pfd{socket.Handle(), POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0) return;
      const int n = socket.Receive(buffer, sizeof buffer);
      if (n <= 0) {
        closed = true;
        return;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
  }
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acceptor.Create(0, "127.0.0.1"));
    ASSERT_TRUE(acceptor.Listen(5));
    std::string address;
    acceptor.GetSockName(address, port);
    acceptor.SetBlocking(5000);
    host.listener = &listener;
    harness.env.gateway = &host;
    info.m_nConnUID = kClientId;
    info.m_nConnAuthKey = kAuthKey;
    info.m_nConnPort = port;
    info.m_strConnServer = "127.0.0.1";
    SetClock(1000);
  }

  void SetClock(std::int64_t seconds) { harness.now = static_cast<double>(seconds) * 1000.0; }
  std::int64_t Clock() const { return static_cast<std::int64_t>(harness.now / 1000.0); }
  void CheckAt(std::int64_t seconds) {
    SetClock(seconds);
    listener.CheckSockets();
  }

  // Starts the configured connection the way the core does; the connection, which the listener
  // owns from now on.
  CDataSocket* StartConnection(int idleTimeout = 0) {
    auto socket = std::make_unique<CDataSocket>(harness.env);
    CDataSocket* started = socket.get();
    EXPECT_EQ(listener.AddConnSvcSocket(std::move(socket), info, idleTimeout), 0);
    return started;
  }
  // Takes the client's next connection at the gateway and reads its login.
  std::unique_ptr<GatewayLink> Accept() {
    auto link = std::make_unique<GatewayLink>();
    // The client's loop runs until its connection is there (a host name resolves meanwhile).
    PumpUntil([&] {
      pollfd pfd{acceptor.Handle(), POLLIN, 0};
      return poll(&pfd, 1, 0) > 0;
    });
    if (!acceptor.Accept(link->socket)) return nullptr;
    link->socket.SetBlocking(5000);
    EXPECT_EQ(link->Expect(8), Le32(kClientId) + Le32(kAuthKey));
    return link;
  }
  // A connection whose login was accepted: the client's Ack0 has been read.
  std::unique_ptr<GatewayLink> Connected() {
    auto link = Accept();
    if (!link) return nullptr;
    link->Send(Ack({1}));
    EXPECT_EQ(link->Expect(1), Ack({0}));
    return link;
  }
  // The client's sockets for gateway connections (the gateway's ends have its port).
  size_t ClientConnections() const {
    const std::vector<sockettest::TcpEnd> ends = sockettest::TcpConnections();
    return static_cast<size_t>(
        std::count_if(ends.begin(), ends.end(), [this](const sockettest::TcpEnd& end) { return end.localPort != port; }));
  }

  ProtoHarness harness;
  FakeGatewayHost host;
  CRecSocket listener{harness.env, "127.0.0.1"};
  AsyncSocket acceptor;
  UINT port = 0;
  ConnSvcInfo info;
};

TEST_F(GatewayTest, LoginAndTheGatewaysAnswer) {
  struct Case {
    Bytes answer;
    BOOL mobile;
    Bytes reply;
    bool accepted;
  } cases[] = {
      {Ack({1}), FALSE, Ack({0x00}), true},
      {Ack({1}), TRUE, Ack({0x80}), true},
      {Ack({0}), FALSE, Ack({0x00}), false},
      {Ack({1, 1}), FALSE, Ack({0x00}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answer));
    harness.client.mobile = c.mobile;
    host.refusals = 0;
    CDataSocket* connection = StartConnection();
    auto link = Accept();  // the login: client ID, then key, little-endian
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->Quiet());  // waits for the gateway's answer
    link->Send(c.answer);
    EXPECT_EQ(link->Expect(1), c.reply);
    if (c.accepted) {
      EXPECT_EQ(connection->GetProto()->GetState(), CProto::WAITFIRSTHEADER);
      EXPECT_EQ(host.names.back(), "CONNECTED");
      EXPECT_EQ(host.refusals, 0);
      listener.DropConnSvcSockets();
    } else {
      // The refusal ends the program, and the connection without a replacement; the gateway is named.
      EXPECT_EQ(host.refusals, 1);
      EXPECT_EQ(host.refusedBy, "127.0.0.1:" + std::to_string(port));
      EXPECT_TRUE(connection->GetProto()->IsFinished());
    }
    PumpUntil([&] { return connection->IsDone(); });
    listener.CheckSockets();
    EXPECT_EQ(ClientConnections(), 0u);
    EXPECT_EQ(host.replacements, 0);
  }
}

TEST_F(GatewayTest, KeepAliveProbesUntilTheFirstHeaderAndReplacesASilentGateway) {
  CDataSocket* connection = StartConnection();
  auto link = Connected();
  ASSERT_TRUE(link);
  const std::int64_t ack0 = Clock();
  // "ConnKeepAlive" 60: the first probe once 60 seconds have passed, an answer within 30.
  CheckAt(ack0 + 60);
  EXPECT_TRUE(link->Quiet());
  CheckAt(ack0 + 61);
  EXPECT_EQ(link->Expect(1), Ack({GATEWAY_AYT}));
  link->Send(Ack({GATEWAY_AYT_ACK, GATEWAY_AYT_ACK}));
  EXPECT_TRUE(link->Quiet());
  EXPECT_EQ(connection->GetProto()->GetState(), CProto::WAITFIRSTHEADER);  // never reached the engine
  CheckAt(ack0 + 92);
  EXPECT_TRUE(link->Quiet());  // answered: no close, and the next probe after 2 x 30 seconds
  CheckAt(ack0 + 122);
  EXPECT_EQ(link->Expect(1), Ack({GATEWAY_AYT}));
  CheckAt(ack0 + 152);
  EXPECT_TRUE(link->Quiet());
  // No answer this time: closed, and a new connection logs in; the link had worked, so it is made
  // again at once, and the line says so.
  testing::internal::CaptureStderr();
  CheckAt(ack0 + 153);
  const bool closed = link->WaitClosed();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(said.find("The gateway 127.0.0.1:" + std::to_string(port) +
                      " did not answer the keep-alive probe within 30 seconds: the connection is made again"),
            std::string::npos)
      << said;
  for (const char* internal : {"DataS", "AYT"}) EXPECT_EQ(said.find(internal), std::string::npos) << internal << "\n" << said;
  EXPECT_EQ(host.names.back(), "AYT_NOT_REC");
  EXPECT_EQ(host.replacements, 1);
  EXPECT_TRUE(Accept());
}

TEST_F(GatewayTest, KeepAliveOfOneSecondSendsNoProbeAndHasNoIdleTimeout) {
  host.keepAlive = 1;
  StartConnection(5);
  auto link = Connected();
  ASSERT_TRUE(link);
  for (std::int64_t t : {10, 100, 1000}) CheckAt(Clock() + t);
  EXPECT_TRUE(link->Quiet());
  EXPECT_EQ(host.replacements, 0);
}

TEST_F(GatewayTest, IdleTimeoutClosesTheWaitingConnectionAndItsReplacementHasNone) {
  StartConnection(5);
  auto link = Connected();
  ASSERT_TRUE(link);
  const std::int64_t login = Clock();
  CheckAt(login + 5);
  EXPECT_TRUE(link->Quiet());
  CheckAt(login + 6);
  EXPECT_TRUE(link->WaitClosed());
  EXPECT_EQ(host.replacements, 1);
  listener.CheckSockets();
  auto next = Connected();
  ASSERT_TRUE(next);
  CheckAt(Clock() + 30);
  EXPECT_TRUE(next->Quiet());
}

TEST_F(GatewayTest, ProbeAnswersAreTheServersBytesOnceTheFirstHeaderHasCome) {
  StartConnection();
  auto link = Connected();
  ASSERT_TRUE(link);
  // A packet whose header starts with 0xFA (sequence number 250) reaches the engine whole.
  link->Send(Header(7));
  EXPECT_EQ(link->Expect(1), Ack({1}));
  link->Send(Packet(GATEWAY_AYT_ACK, "first"));
  EXPECT_EQ(link->Expect(1), Ack({1}));
  link->Send(Packet(0, "-last"));
  EXPECT_EQ(link->Expect(1), Ack({1}));
  EXPECT_EQ(harness.print.data, "first-last");
}

TEST_F(GatewayTest, ConnectRoundsFollowTheRetryInterval) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  const auto count = [&](const char* text) {
    const std::vector<std::string> lines = log.Texts();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  };
  // Attempts started and attempts whose outcome has come.
  const auto started = [&] { return count("(re)connecting to CSvc"); };
  const auto ended = [&] { return count("Socket: handling: "); };
  for (DWORD wait : {300u, 0u}) {
    SCOPED_TRACE(wait);
    info.m_nConnPort = looptest::FreeLoopbackPort();  // refused
    info.m_nConnWait = wait;
    const int before = started();
    const int endedBefore = ended();
    testing::internal::CaptureStderr();
    CDataSocket* connection = StartConnection();
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const bool came = PumpUntil([&] { return ended() == endedBefore + attempt; });
      if (!came) testing::internal::GetCapturedStderr();
      ASSERT_TRUE(came) << attempt;
      if (attempt < 3) {
        EXPECT_TRUE(connection->IsReconnectPending());
        CheckAt(Clock() + 1);  // the attempts of a round follow one another
        EXPECT_EQ(started(), before + attempt + 1);
      }
    }
    // One line an attempt for the administrator, in words: the gateway, the system's error, and
    // what follows, the last one whether anything does.
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string refused = "Cannot connect to the gateway 127.0.0.1:" + std::to_string(info.m_nConnPort) +
                                ": error 111 (Connection refused): attempt ";
    const std::string last = wait == 0 ? "3 of 3; no more connects follow (\"ConnWait\" is 0)"
                                       : "3 of 3; the next round in 300 seconds (\"ConnWait\")";
    for (const std::string& line : {refused + "1 of 3, the next follows\n", refused + "2 of 3, the next follows\n",
                                    refused + last})
      EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    for (const char* internal : {"DataS", "CSvc", "OnConnect", "10061"})
      EXPECT_EQ(said.find(internal), std::string::npos) << internal << "\n" << said;
    if (wait == 0) {
      // Given up: the connection ends without a replacement.
      EXPECT_TRUE(connection->IsDone());
      CheckAt(Clock() + 1);
      EXPECT_EQ(ClientConnections(), 0u);
      EXPECT_EQ(host.replacements, 0);
      continue;
    }
    const std::int64_t third = Clock();
    CheckAt(third + 300);
    EXPECT_EQ(started(), before + 3);
    CheckAt(third + 301);
    EXPECT_EQ(started(), before + 4);
    listener.DropConnSvcSockets();
    ASSERT_TRUE(PumpUntil([&] { return connection->IsDone(); }));
    listener.CheckSockets();
    EXPECT_EQ(ClientConnections(), 0u);
  }
}

// A gateway that takes the connection and closes it, before or after it accepts the login, has
// cost one attempt of the connect round: the next attempt comes at the next check, the next
// round after "ConnWait", and with "ConnWait" 0 none. A connection that served a command is
// replaced at once, in a new round.
TEST_F(GatewayTest, AGatewayThatClosesTheConnectionCostsAnAttemptOfTheRound) {
  for (bool login : {false, true}) {
    for (DWORD wait : {300u, 0u}) {
      SCOPED_TRACE(testing::Message() << "login " << login << ", ConnWait " << wait);
      info.m_nConnWait = wait;
      host.replacements = 0;
      StartConnection();
      for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto link = login ? Connected() : Accept();
        ASSERT_TRUE(link);
        link->socket.Close();
        ASSERT_TRUE(PumpUntil([&] { return host.replacements == attempt; }));
        PumpUntil([] { return false; }, 50);
        pollfd waiting{acceptor.Handle(), POLLIN, 0};
        EXPECT_EQ(poll(&waiting, 1, 0), 0);  // no connect before the check
        const std::int64_t closed = Clock();
        CheckAt(closed + 1);
        if (attempt < 3) continue;
        if (wait == 0) {
          EXPECT_EQ(ClientConnections(), 0u);  // given up
          break;
        }
        CheckAt(closed + 300);
        PumpUntil([] { return false; }, 50);
        EXPECT_EQ(poll(&waiting, 1, 0), 0);
        CheckAt(closed + 301);
      }
      if (wait == 0) continue;
      // The next round; a command through it shows the link works.
      auto link = Connected();
      ASSERT_TRUE(link);
      link->Send(Header(8));
      EXPECT_EQ(link->Expect(5), Ack({1}) + Le32(harness.client.packetSize));
      link->socket.Close();
      EXPECT_TRUE(Connected());
      listener.DropConnSvcSockets();
      PumpUntil([&] { return ClientConnections() == 0 || (listener.CheckSockets(), false); });
      ASSERT_EQ(ClientConnections(), 0u);
    }
  }
}

TEST_F(GatewayTest, OnDemandReplacesOnlyAConnectionThatCarriedNoJob) {
  host.mode = MODE_CONNSVC | MODE_CONNSVC_ONDEMAND;
  for (bool job : {true, false}) {
    SCOPED_TRACE(job);
    host.replacements = 0;
    CDataSocket* connection = StartConnection();
    auto link = Connected();
    ASSERT_TRUE(link);
    if (job) {
      link->Send(Header(7));
      EXPECT_EQ(link->Expect(1), Ack({1}));
      link->Send(Packet(0, "page"));
      EXPECT_EQ(link->Expect(1), Ack({1}));
    }
    link->socket.Close();
    ASSERT_TRUE(PumpUntil([&] { return connection->IsDone(); }));
    EXPECT_EQ(host.replacements, job ? 0 : 1);
    listener.CheckSockets();
    if (!job) {
      EXPECT_TRUE(Accept());
    }
    listener.DropConnSvcSockets();
    PumpUntil([&] { return ClientConnections() == 0 || (listener.CheckSockets(), false); });
    EXPECT_EQ(ClientConnections(), 0u);
  }
}

TEST_F(GatewayTest, ADroppedConnectionIsNeverReplaced) {
  enum Stage { kConnecting, kAwaitingRetry, kAwaitingAnswer, kConnected };
  for (Stage stage : {kConnecting, kAwaitingRetry, kAwaitingAnswer, kConnected}) {
    SCOPED_TRACE(stage);
    info.m_nConnPort = stage == kAwaitingRetry ? looptest::FreeLoopbackPort() : port;
    CDataSocket* connection = StartConnection();
    std::unique_ptr<GatewayLink> link;
    if (stage == kAwaitingRetry) {
      ASSERT_TRUE(PumpUntil([&] { return connection->IsReconnectPending(); }));
    }
    if (stage == kAwaitingAnswer) link = Accept();
    if (stage == kConnected) link = Connected();
    listener.DropConnSvcSockets();
    if (stage == kAwaitingRetry) {
      EXPECT_TRUE(connection->IsDone());  // at once
    }
    ASSERT_TRUE(PumpUntil([&] { return connection->IsDone(); }));
    if (link) {
      EXPECT_TRUE(link->WaitClosed());
    }
    for (int i = 0; i < 3; ++i) CheckAt(Clock() + 400);
    EXPECT_EQ(ClientConnections(), 0u);
    EXPECT_EQ(host.replacements, 0);
    if (stage == kConnecting) {
      // The connect had reached the gateway: it is closed without a login.
      auto late = std::make_unique<GatewayLink>();
      ASSERT_TRUE(acceptor.Accept(late->socket));
      late->socket.SetBlocking(5000);
      EXPECT_EQ(late->Expect(8), Bytes());
    }
  }
}

TEST_F(GatewayTest, AnEngineThatEndsIsReplacedAfterTheCheckHasWalkedTheList) {
  CDataSocket* connection = StartConnection();
  auto link = Connected();
  ASSERT_TRUE(link);
  // The engine ended on an error (without the peer's close): the check deletes the connection,
  // whose replacement joins the list after the walk.
  connection->GetProto()->SetFinished();
  listener.CheckSockets();
  ASSERT_EQ(ClientConnections(), 1u);
  EXPECT_EQ(host.replacements, 1);
  EXPECT_TRUE(link->WaitClosed());
  // It served no command: a failed attempt, whose successor connects at the next check.
  CheckAt(Clock() + 1);
  EXPECT_TRUE(Accept());
}

TEST_F(GatewayTest, AnAlreadyConnectedSocketStillLogsInAndWaitsForTheAnswerOnlySoLong) {
  CDataSocket* connection = StartConnection();
  auto link = Accept();
  ASSERT_TRUE(link);
  connection->PostEvent(platform::FD_CONNECT, WSAEISCONN);
  EXPECT_EQ(link->Expect(8), Le32(kClientId) + Le32(kAuthKey));
  const std::int64_t login = Clock();
  CheckAt(login + 60);
  EXPECT_TRUE(link->Quiet());
  testing::internal::CaptureStderr();
  CheckAt(login + 61);  // no answer within "ConnKeepAlive": closed and replaced
  const bool closed = link->WaitClosed();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_EQ(host.replacements, 1);
  // The replacement's line says why the attempt failed, with the gateway.
  EXPECT_NE(said.find("The gateway 127.0.0.1:" + std::to_string(port) +
                      " did not answer the login within 60 seconds: attempt 1 of 3, the next follows"),
            std::string::npos)
      << said;
  for (const char* internal : {"DataS", "CSvc", "Ack0", "ACK0"})
    EXPECT_EQ(said.find(internal), std::string::npos) << internal << "\n" << said;
  listener.CheckSockets();
  EXPECT_TRUE(Accept());
}

TEST_F(GatewayTest, HostNamesResolveOffTheLoopAndAnUnknownNameIsRetried) {
  info.m_strConnServer = "localhost";
  StartConnection();
  EXPECT_TRUE(Connected());
  listener.DropConnSvcSockets();

  info.m_strConnServer = "no-such-gateway.invalid";
  testing::internal::CaptureStderr();
  CDataSocket* connection = StartConnection();
  const bool pending = PumpUntil([&] { return connection->IsReconnectPending(); }, 20000);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(connection->IsConnSvcMode());
  EXPECT_FALSE(connection->IsDone());
  // Named as a name that does not resolve, not by a number of another system.
  EXPECT_NE(said.find("Cannot connect to the gateway no-such-gateway.invalid:" + std::to_string(port) +
                      ": the name does not resolve: attempt 1 of 3, the next follows"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("11001"), std::string::npos) << said;
}

TEST_F(GatewayTest, AReplacementWithoutASystemSocketIsTriedOncePerCheck) {
  // The sanitizers' checks of a type they have not met yet need a descriptor: a connection is
  // made and deleted, and the listener checked, once while descriptors are plenty.
  { CDataSocket warm(harness.env); }
  listener.CheckSockets();
  CDataSocket* connection = StartConnection();
  auto link = Connected();
  ASSERT_TRUE(link);
  link->socket.Close();
  // No descriptor left for a new socket, also once the old connection's is free again.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(std::min(lowest, connection->Handle()));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool closed = PumpUntil([&] { return connection->IsDone(); });
  for (int i = 0; i < 3; ++i) CheckAt(Clock() + 1);
  setrlimit(RLIMIT_NOFILE, &saved);
  const size_t left = ClientConnections();  // reading the descriptors takes one
  ASSERT_TRUE(closed);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(host.replacements, 1);  // the failed sockets asked for none
  CheckAt(Clock() + 1);
  EXPECT_EQ(ClientConnections(), 1u);
  EXPECT_TRUE(Accept());
}

}  // namespace
