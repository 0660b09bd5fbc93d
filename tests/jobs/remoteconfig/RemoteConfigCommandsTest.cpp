/*
 * Checks who may read or write the configuration over the protocol, and how an uploaded archive is
 * received, applied or refused. Each connection is built from endpoints and a gateway flag the
 * test chooses, a client listing allowed addresses, and a host that stores, receives and rereads
 * configurations. RemoteCommands passes the engine's remote-configuration hooks to a
 * CRemoteConfigCommands working over that host. Local peers are resolved through a lookup hook
 * that records the endpoints it was asked about and reports a chosen user id. The clock is a
 * fixture field: tests advance it and then call the keep-alive tick to trigger timeouts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/archive/Archive.h"
#include "jobs/remoteconfig/RemoteConfigCommands.h"
#include "platform/net/LocalPeer.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"
#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

// A connection whose ends and kind the test chooses.
class EndsComm : public FakeComm {
 public:
  // A TRUE gateway flag reports connection-service mode; the cases then never look up the peer
  // locally and require it to be listed.
  BOOL IsConnSvcMode() override { return gateway; }
  BOOL GetPeerAddress(std::string& out) override {
    out = ends.peerAddress;
    return TRUE;
  }
  // Hands over all four parts of the endpoint, so the local-peer lookup can match the socket by
  // both of its ends.
  BOOL GetEndpoints(platform::TcpEndpoints& out) override {
    out = ends;
    return TRUE;
  }
  // The field order is local address, local port, peer address, peer port, as the checks on the
  // lookup show.
  platform::TcpEndpoints ends{"127.0.0.1", 4000, "127.0.0.1", 40001};
  BOOL gateway = FALSE;
};

struct ListedClient : clienttest::FakeClient {
  // The return value is the configured flag, so FALSE stands for "no configuration to ask", even
  // when the list is filled in.
  BOOL GetRemoteConfigAddresses(std::vector<std::string>& out) override {
    out = listed;
    return configured;
  }
  std::vector<std::string> listed;
  BOOL configured = TRUE;
};

// Applies once `complete` bytes have come; an archive starting with 'X' is refused.
struct FakeHost : IRemoteConfigHost {
  struct Upload : IConfigurationUpload {
    explicit Upload(FakeHost& host) : host(host) {}
    // Read is given all bytes of the archive received so far. Until it holds `complete` bytes, the
    // outcome comes back unset, which the tests treat as still waiting.
    ApplyOutcome Read(std::string_view bytes) override {
      ApplyOutcome outcome;
      if (!bytes.empty() && bytes[0] == 'X') {
        outcome.status = ApplyStatus::Refused;
        outcome.error = "the unknown class \"X\"";
      } else if (bytes.size() >= host.complete) {
        outcome.status = ApplyStatus::Applied;
        outcome.result = host.result;
        host.applied.emplace_back(bytes);
        // The callback runs whatever host.afterReply holds when it is called, so a test can watch
        // what had already been sent by then.
        outcome.afterReply = [&owner = host] { owner.afterReply(); };
      }
      return outcome;
    }
    FakeHost& host;
  };
  std::string StoreConfiguration() override { return "ARCHIVE"; }
  std::unique_ptr<IConfigurationUpload> ReceiveConfiguration() override { return std::make_unique<Upload>(*this); }
  // Records each parameter and answers "TEXT", which must follow the ack on the wire.
  RereadOutcome RereadPrinterConf(DWORD parameter, DWORD) override {
    rereads.push_back(parameter);
    return {"TEXT", nullptr};
  }
  // With 10, an upload of "0123456789" applies on its last byte; raising this to SIZE_MAX means
  // nothing ever completes.
  std::size_t complete = 10;
  DWORD result = 1;
  std::vector<std::string> applied;
  std::vector<DWORD> rereads;
  std::function<void()> afterReply = [] {};
};

struct RemoteCommands : CProtoCommands {
  explicit RemoteCommands(IRemoteConfigHost& host) : remote(host) {}
  void RemoteConfiguration(CProto& proto, DWORD command) override { remote.Start(proto, command); }
  void ReceiveConfiguration(CProto& proto, const BYTE* data, UINT length) override { remote.Receive(proto, data, length); }
  void OnCheck(CProto& proto) override { remote.OnCheck(proto); }
  CRemoteConfigCommands remote;
};

class RemoteConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.Install(env);
    env.commands = &commands;
    env.nowMs = [this] { return now; };
    // Counts the lookups and keeps the endpoints asked about; when the peer is not found it
    // returns false and does not set the uid.
    env.findLocalPeer = [this](const platform::TcpEndpoints& ends, uid_t& uid) {
      ++lookups;
      lookedUp = ends;
      if (!peerFound) return false;
      uid = peerUid;
      return true;
    };
  }
  void Connect() {
    comm = std::make_unique<EndsComm>();
    comm->ends = ends;
    comm->gateway = gateway;
    comm->CreateProto(env, 0);
    proto()->InitPeerConn();
    // Discards the greeting, so later Take calls hold only replies to commands.
    comm->Take();
  }
  CProto* proto() { return comm->GetProto(); }

  ListedClient client;
  FakeHost host;
  RemoteCommands commands{host};
  CClientContext env;
  double now = 1000.0;
  platform::TcpEndpoints ends{"127.0.0.1", 4000, "127.0.0.1", 40001};
  BOOL gateway = FALSE;
  bool peerFound = true;
  uid_t peerUid = 0;
  int lookups = 0;
  platform::TcpEndpoints lookedUp;
  std::unique_ptr<EndsComm> comm;
};

}  // namespace

// Local peers are the loopback addresses and the machine's own address. For them, the socket owner
// decides: root or the client's own account is allowed, and being listed does not help if the
// socket is missing. Other peers need an exact entry in the list.
TEST_F(RemoteConfigCommandsTest, WhoMayConfigure) {
  const uid_t self = platform::GetEffectiveUid();
  struct Case {
    const char* what;
    std::string peer;
    std::string local;
    BOOL gateway;
    std::vector<std::string> listed;
    bool found;
    uid_t uid;
    bool allowed;
  } cases[] = {
      {"loopback, root's socket", "127.0.0.1", "127.0.0.1", FALSE, {}, true, 0, true},
      {"loopback, the client's own account", "127.0.0.1", "127.0.0.1", FALSE, {}, true, self, true},
      {"loopback, another account", "127.0.0.1", "127.0.0.1", FALSE, {}, true, 65534, self == 65534},
      {"loopback, socket not found", "127.0.0.1", "127.0.0.1", FALSE, {"127.0.0.1"}, false, 0, false},
      {"another loopback address", "127.0.0.2", "127.0.0.1", FALSE, {}, true, 0, true},
      {"this machine's own address, another account", "192.0.2.7", "192.0.2.7", FALSE, {"192.0.2.7"}, true, 65534,
       self == 65534},
      {"listed address from elsewhere", "192.0.2.9", "192.0.2.7", FALSE, {"192.0.2.1", "192.0.2.9"}, false, 0, true},
      {"unlisted address", "192.0.2.8", "192.0.2.7", FALSE, {"192.0.2.9"}, false, 0, false},
      {"listed, but written differently", "192.0.2.9", "192.0.2.7", FALSE, {"192.0.2.09", " 192.0.2.9"}, false, 0,
       false},
      {"gateway relaying from loopback, unlisted", "127.0.0.1", "127.0.0.1", TRUE, {}, true, 0, false},
      {"gateway listed", "192.0.2.50", "192.0.2.7", TRUE, {"192.0.2.50"}, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ends = {c.local, 4000, c.peer, 40001};
    gateway = c.gateway;
    client.listed = c.listed;
    peerFound = c.found;
    peerUid = c.uid;
    lookups = 0;
    Connect();
    EXPECT_EQ(proto()->IsRemoteConfigAllowed() != FALSE, c.allowed);
    // Only a direct peer on this machine is looked up, by both ends of its connection.
    const bool local = !c.gateway && (c.peer.rfind("127.", 0) == 0 || c.peer == c.local);
    EXPECT_EQ(lookups, local ? 1 : 0);
    if (local) {
      EXPECT_EQ(lookedUp.peerAddress, c.peer);
      EXPECT_EQ(lookedUp.peerPort, 40001u);
      EXPECT_EQ(lookedUp.localPort, 4000u);
    }
  }
  // Without a configuration to ask, nobody.
  client.configured = FALSE;
  ends = {"127.0.0.1", 4000, "127.0.0.1", 40001};
  Connect();
  EXPECT_FALSE(proto()->IsRemoteConfigAllowed());
}

TEST_F(RemoteConfigCommandsTest, ReadingTheConfigurationQueuesTheArchiveAfterTheAck) {
  Connect();
  comm->Feed(Header(CMD_GET_CONV));
  // The archive goes out directly after the ack, and the engine then waits in GOTDATA.
  EXPECT_EQ(comm->Take(), Ack({ACK_OK}) + "ARCHIVE");
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
}

TEST_F(RemoteConfigCommandsTest, RefusedPeersGetAck3AndTheLogSaysWhy) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(4));
  peerUid = 65534;
  // Running as 65534 would make the refused uid its own, which is allowed, so the refusal cannot
  // be shown.
  if (platform::GetEffectiveUid() == 65534) GTEST_SKIP() << "runs as the other account";
  // Warnings reach standard error (the journal of the service).
  testing::internal::CaptureStderr();
  for (const DWORD command : {CMD_GET_CONV, CMD_PUT_CONV}) {
    Connect();
    comm->Feed(Header(command));
    // Both the get and the put are rejected with ACK_REJECTED and end the connection.
    EXPECT_EQ(comm->Take(), Ack({ACK_REJECTED}));
    EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
    EXPECT_TRUE(proto()->IsFinished());
  }
  // 242 is refused without ending the connection's protocol.
  Connect();
  comm->Feed(Header(CMD_REREADPRINTERCONF, 2, "", 0, 2));
  EXPECT_EQ(comm->Take(), Ack({ACK_REJECTED}));
  // The reread is rejected too, but the engine returns to waiting for the next header, and the
  // host is never asked.
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);
  EXPECT_TRUE(host.rereads.empty());
  const std::string warnings = testing::internal::GetCapturedStderr();
  std::string text;
  for (const std::string& line : log.Texts()) text += line + "\n";
  EXPECT_NE(text.find("WaitHeader: Command:CMD_GET_CONV rejected (Proto 0x"), std::string::npos);
  EXPECT_NE(text.find("WaitHeader: Command:CMD_PUT_CONV rejected (Proto 0x"), std::string::npos);
  EXPECT_NE(text.find("WaitHeader: Command:CMD_REREADPRINTERCONF rejected (Proto 0x"), std::string::npos);
  // The warning names the peer's address and port and the owning uid, which is what the operator
  // needs to see.
  EXPECT_NE(warnings.find("Remote configuration from 127.0.0.1:40001 refused: its socket belongs to user id 65534"),
            std::string::npos)
      << warnings;
}

TEST_F(RemoteConfigCommandsTest, AConfigurationIsAppliedOnceItIsCompleteAndAnsweredBeforeWhatFollows) {
  Connect();
  std::string sentBeforeAfterReply;
  host.afterReply = [&] { sentBeforeAfterReply = comm->sent; };
  comm->Feed(Header(CMD_PUT_CONV));
  EXPECT_EQ(comm->Take(), Ack({ACK_OK}));
  EXPECT_EQ(proto()->GetState(), CProto::GETDATA);
  // Ten bytes are needed to apply, so these first bytes produce neither an application nor a
  // reply.
  comm->Feed("0123", 2);
  EXPECT_TRUE(host.applied.empty());
  EXPECT_EQ(comm->sent, "");
  comm->Feed("456789");
  ASSERT_EQ(host.applied, std::vector<std::string>{"0123456789"});
  // Only the 4-byte result goes out, with no second ack. sentBeforeAfterReply proves it was
  // written before afterReply ran.
  EXPECT_EQ(comm->sent, Le32(1));
  EXPECT_EQ(sentBeforeAfterReply, Le32(1));
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
}

TEST_F(RemoteConfigCommandsTest, ARefusedConfigurationEndsTheConnectionWithoutAResult) {
  Connect();
  bool followed = false;
  host.afterReply = [&] { followed = true; };
  comm->Feed(Header(CMD_PUT_CONV));
  comm->Take();
  // An archive starting with 'X' is refused: nothing is sent, afterReply never runs, and the
  // connection ends.
  comm->Feed("X123456789");
  EXPECT_EQ(comm->sent, "");
  EXPECT_TRUE(host.applied.empty());
  EXPECT_FALSE(followed);
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(RemoteConfigCommandsTest, APeerSilentInTheMiddleIsCutOffWithNothingApplied) {
  Connect();
  comm->Feed(Header(CMD_PUT_CONV));
  comm->Take();
  comm->Feed("01234");
  // The wait is measured from the last arrival. After 29000 ms the connection is still alive, and
  // "5" restarts the wait. 29999 ms later it is still alive, and 2 ms more, 30001 after "5", cuts
  // it off.
  now += 29000;
  proto()->OnKeepAliveTick();
  comm->Feed("5");  // arrival restarts the wait
  now += 29999;
  proto()->OnKeepAliveTick();
  EXPECT_FALSE(proto()->IsFinished());
  now += 2;
  proto()->OnKeepAliveTick();
  EXPECT_TRUE(proto()->IsFinished());
  EXPECT_TRUE(comm->disconnected);
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  // Bytes arriving after the cut are ignored, so the host never sees a complete archive.
  comm->Feed("6789");
  EXPECT_TRUE(host.applied.empty());
  EXPECT_EQ(comm->sent, "");
}

TEST_F(RemoteConfigCommandsTest, ArchivesBeyondTheirBoundsAreRefusedAndTheLogSaysHowBig) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(1));
  host.complete = SIZE_MAX;
  const std::string piece(1 << 20, 'a');
  // Feeds the bytes in 1 MiB pieces straight to GetReceivedData, with a shorter last piece. For
  // example, 2.5 MiB goes in as 1, 1 and 0.5 MiB.
  const auto feed = [&](std::size_t bytes) {
    for (std::size_t sent = 0; sent < bytes; sent += piece.size())
      proto()->GetReceivedData(static_cast<UINT>(std::min(piece.size(), bytes - sent)),
                               reinterpret_cast<const BYTE*>(piece.data()));
  };
  const auto start = [&] {
    Connect();
    comm->Feed(Header(CMD_PUT_CONV));
    comm->Take();
  };
  // One archive: up to its bound, and not a byte more.
  start();
  // Exactly kMaxArchiveBytes is still accepted. One byte more moves to CMDERR with nothing sent.
  feed(CArchive::kMaxArchiveBytes);
  EXPECT_EQ(proto()->GetState(), CProto::GETDATA);
  feed(1);
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_EQ(comm->sent, "");
  // All archives being received together: two at the bound hold it all, a third gets nothing
  // until one of them has gone.
  std::vector<std::unique_ptr<EndsComm>> held;
  for (int i = 0; i < 2; ++i) {
    start();
    feed(CArchive::kMaxArchiveBytes);
    EXPECT_EQ(proto()->GetState(), CProto::GETDATA);
    // Keeping each connection in held keeps its bytes counted toward the total for all archives.
    held.push_back(std::move(comm));
  }
  start();
  feed(1);
  // With two archives held at the bound, even one more byte on a third connection exceeds the
  // total.
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  // Destroying a held connection releases its bytes from the total, so the next upload fits again.
  held.pop_back();
  start();
  feed(1);
  EXPECT_EQ(proto()->GetState(), CProto::GETDATA);
  std::string text;
  for (const std::string& line : log.Texts()) text += line + "\n";
  // The per-archive message reports the size reached, kMaxArchiveBytes + 1, against the bound.
  EXPECT_NE(text.find("its archive reached " + std::to_string(CArchive::kMaxArchiveBytes + 1) + " bytes, more than the " +
                      std::to_string(CArchive::kMaxArchiveBytes)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("more than " + std::to_string(CRemoteConfigCommands::kMaxBytesInAll) + " in all"),
            std::string::npos)
      << text;
}

TEST_F(RemoteConfigCommandsTest, RereadPassesItsParameterAndAnswersAfterTheAck) {
  Connect();
  comm->Feed(Header(CMD_REREADPRINTERCONF, 2, "", 0, 2));
  // The reread's text follows the ack, its parameter 2 reaches the host, and the engine is left
  // waiting for a header.
  EXPECT_EQ(comm->Take(), Ack({ACK_OK}) + "TEXT");
  EXPECT_EQ(host.rereads, std::vector<DWORD>{2});
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);
}
