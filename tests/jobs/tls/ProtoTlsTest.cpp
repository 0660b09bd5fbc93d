// The protocol engine with the real TLS layer against an OpenSSL server session: a raw job and
// its replies inside TLS, in the transport's 511-byte receives, with post-handshake messages in
// the middle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/tls/QVClntSSL.h"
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
