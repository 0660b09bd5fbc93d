// The protocol engine with the real TLS layer against an OpenSSL server session: a raw job and
// its replies inside TLS, in the transport's 511-byte receives, with post-handshake messages in
// the middle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/output/DocumentWorkers.h"
#include "jobs/tls/QVClntSSL.h"
#include "support/LoopTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/TlsTestSupport.h"

using namespace prototest;

namespace {

class ProtoTlsTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override {
    certs.AddClient("client.pem");
    certs.TrustCa();
    env.createTls = [] { return std::make_unique<CQVClntSSL>(tlstest::CertFixture::kClientName, 0); };
  }
  // The connection goes before the document workers it may use.
  void TearDown() override { comm.reset(); }
  // Command 16 and the handshake; returns the server's session.
  std::unique_ptr<tlstest::MemoryServer> StartTls() {
    Connect();
    comm->Feed(Header(16));
    Bytes sent = comm->Take();
    EXPECT_EQ(sent.substr(0, 1), Ack({1}));
    auto server = std::make_unique<tlstest::MemoryServer>(certs.server, certs.ca);
    Bytes toServer = sent.substr(1);
    for (int round = 0; round < 5 && proto()->GetState() == CProto::SSLHANDSHAKE; ++round) {
      comm->Feed(server->Accept(toServer));
      toServer = comm->Take();
    }
    EXPECT_EQ(proto()->GetState(), CProto::WAITSSLHEADER);
    tickets = server->Accept(toServer);
    EXPECT_TRUE(server->Done());
    return server;
  }

  tlstest::CertFixture certs;
  Bytes tickets;
  // Not used unless a test puts them into the context.
  CDocumentWorkers workers{2};
};

TEST_F(ProtoTlsTest, RawJobInsideTlsWithPostHandshakeMessages) {
  auto server = StartTls();
  const Bytes data(200000, 'd');
  // The tickets, the command header and the job header in one stream of records.
  Bytes wire = tickets;
  wire += server->Send(Header(7));
  comm->Feed(wire);
  EXPECT_EQ(server->Receive(comm->Take()), Ack({1}));
  std::vector<Bytes> packets;
  for (size_t at = 0, seq = 1; at < data.size(); at += 50000, ++seq) {
    const Bytes chunk = data.substr(at, 50000);
    packets.push_back(Packet(at + 50000 >= data.size() ? 0 : static_cast<unsigned>(seq), chunk));
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    Bytes records;
    if (i == 1) records += server->KeyUpdate();
    if (i == 2) records += server->RequestCertificate();
    if (i == 3) records += server->Tickets();
    records += server->Send(packets[i]);
    comm->Feed(records);
    // What the client wrote on the way (its key update, its certificate) comes before the ack.
    EXPECT_EQ(server->Receive(comm->Take()), Ack({1})) << "packet " << i;
  }
  EXPECT_EQ(print.data, data);
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  // A reply above one record's size arrives whole.
  const Bytes big(40 * 1024, 'r');
  EXPECT_EQ(proto()->SendToPeer(big.data(), static_cast<UINT>(big.size())), 0);
  EXPECT_EQ(server->Receive(comm->Take()), big);
}

// Records behind a job's last packet (a key update asking for one in return, the server's
// close_notify) wait while the print output writes the job on its worker: the last packet is
// answered first, then the key update, and then the close is handled.
TEST_F(ProtoTlsTest, RecordsBehindTheLastPacketWaitForTheJob) {
  platform::MessageLoop::ForCurrentThread();
  env.documentWorkers = &workers;
  auto server = StartTls();
  comm->Feed(tickets + server->Send(Header(7)));
  EXPECT_EQ(server->Receive(comm->Take()), Ack({1}));
  comm->Feed(server->Send(Packet(1, "first ")));
  ASSERT_TRUE(looptest::PumpUntil([&] { return !comm->sent.empty(); }, 10000));
  EXPECT_EQ(server->Receive(comm->Take()), Ack({1}));

  Bytes wire = server->Send(Packet(0, "last"));
  wire += server->KeyUpdate(true);
  wire += server->Close();
  comm->Feed(wire);
  // The worker's report comes through the loop: until then nothing behind the packet is taken.
  EXPECT_EQ(comm->sent, "");
  EXPECT_FALSE(proto()->IsFinished());
  ASSERT_TRUE(looptest::PumpUntil([&] { return proto()->IsFinished(); }, 10000));
  const Bytes sent = comm->Take();
  const size_t ackRecord = tlstest::FirstRecordSize(sent);
  ASSERT_GT(ackRecord, 0u);
  EXPECT_EQ(server->Receive(sent.substr(0, ackRecord)), Ack({1}));
  // The client's key update follows; the session goes on with it.
  EXPECT_GT(sent.size(), ackRecord);
  EXPECT_EQ(server->Receive(sent.substr(ackRecord)), "");
  EXPECT_EQ(print.data, "first last");
  EXPECT_EQ(print.closes, 1);
  EXPECT_EQ(print.aborts, 0);
}

TEST_F(ProtoTlsTest, CloseNotifyAndGarbageEndTheConnection) {
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "garbage" : "close_notify");
    auto server = StartTls();
    Bytes wire = tickets;
    wire += server->Send(Header(7));
    wire += garbage ? Bytes("\x17\x03\x03\x00\x04junk", 9) : server->Close();
    comm->Feed(wire);
    comm->Take();
    // The server's clean end is its close of the connection; garbage is an error.
    EXPECT_EQ(proto()->GetState() == CProto::CMDERR, garbage);
    EXPECT_TRUE(proto()->IsFinished());
    EXPECT_EQ(print.data, "");
  }
}

// Command 1 inside TLS: the server acknowledged whole archive is printed when the server ends the
// session with close_notify (in the same receive as the archive's last record or in a later one);
// an archive cut short is not, and its spool file goes.
TEST_F(ProtoTlsTest, SpoolFileEndedByCloseNotifyIsPrintedOnlyWhenWhole) {
  char dir[] = "/tmp/qvtlsspoolXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SpoolCommands commands;
  env.commands = &commands;
  env.tempDirectory = dir;
  const Bytes zip(40000, 'z');
  struct Case {
    const char* name;
    size_t sent;
    bool closeWithLastPiece;
  };
  for (const Case c : {Case{"whole, close apart", zip.size(), false}, Case{"whole, close with it", zip.size(), true},
                       Case{"cut short", zip.size() - 1, false}}) {
    SCOPED_TRACE(c.name);
    commands.printed.clear();
    commands.contents.clear();
    auto server = StartTls();
    comm->Feed(tickets + server->Send(Header(1, 2, "3", static_cast<DWORD>(zip.size()))));
    EXPECT_EQ(server->Receive(comm->Take()), Ack({1}));
    Bytes last = server->Send(zip.substr(0, c.sent));
    if (c.closeWithLastPiece) last += server->Close();
    comm->Feed(last);
    EXPECT_EQ(server->Receive(comm->Take()), c.sent == zip.size() ? Ack({1}) : Bytes());
    if (!c.closeWithLastPiece) {
      EXPECT_FALSE(proto()->IsFinished());
      comm->Feed(server->Close());
    }
    EXPECT_TRUE(proto()->IsFinished());
    if (c.sent == zip.size()) {
      ASSERT_EQ(commands.contents.size(), 1u);
      EXPECT_TRUE(commands.contents[0] == zip);
    } else {
      EXPECT_TRUE(commands.printed.empty());
    }
    comm.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  rmdir(dir);
}

}  // namespace
