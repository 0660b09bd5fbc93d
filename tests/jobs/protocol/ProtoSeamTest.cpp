// The engine with the handlers of further commands and with a TLS layer plugged in.
#include <gtest/gtest.h>

#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

// A stand-in TLS layer: the handshake is "HELLO" out, "FIN" in; records are one byte each, XOR
// 0x5A; a received 0xFF is a message the layer answers itself with "k", a received 0xFE breaks it
// (neither stands for a byte of the exchanges below).
class XorTls : public CProtoTls {
 public:
  explicit XorTls(bool usable) : m_usable(usable) {}
  BOOL Prepare() override { return m_usable; }
  BOOL IsReady() override { return m_ready; }
  HandshakeResult HandshakeStep(const BYTE* in, UINT length, std::vector<BYTE>& out,
                                std::vector<BYTE>& leftover) override {
    if (length == 0) {
      out.assign({'H', 'E', 'L', 'L', 'O'});
      return HANDSHAKE_CONTINUE;
    }
    if (length < 3 || memcmp(in, "FIN", 3) != 0) {
      out.assign({'A', 'L', 'E', 'R', 'T'});
      return HANDSHAKE_ERROR;
    }
    leftover.assign(in + 3, in + length);
    m_ready = true;
    return HANDSHAKE_DONE;
  }
  CryptResult Decrypt(const BYTE* in, UINT length, std::vector<BYTE>& out,
                      std::vector<BYTE>& toSend) override {
    m_held.insert(m_held.end(), in, in + length);
    while (!m_held.empty() && m_held.front() == 0xFF) {
      m_held.erase(m_held.begin());
      toSend.push_back('k');
    }
    if (m_held.empty()) return CRYPT_MORE;
    if (m_held.front() == 0xFE) return CRYPT_ERROR;
    out.push_back(m_held.front() ^ 0x5A);
    m_held.erase(m_held.begin());
    return CRYPT_OK;
  }
  CryptResult Encrypt(const BYTE* in, UINT length, std::vector<BYTE>& out) override {
    for (UINT i = 0; i < length; ++i) out.push_back(in[i] ^ 0x5A);
    return CRYPT_OK;
  }

 private:
  bool m_usable;
  bool m_ready = false;
  std::vector<BYTE> m_held;
};

Bytes Xor(const Bytes& in) {
  Bytes out = in;
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

class RevisionCommands : public CProtoCommands {
 public:
  void CMD_GetConfChangesNotification(CProto& proto) override {
    proto.SendAck(ACK_OK);
    BYTE revision[4];
    PutLe32(revision, 77);
    proto.SendToPeer(revision, 4);
  }
  void OnProtoDestroyed(CProto&) override { ++destroyed; }
  int destroyed = 0;
};

class ProtoSeamTest : public ::testing::Test, public ProtoHarness {};

}  // namespace

TEST_F(ProtoSeamTest, InstalledHandlerServesItsCommand) {
  RevisionCommands commands;
  env.commands = &commands;
  Connect();
  comm->Feed(Header(19));
  EXPECT_EQ(comm->Take(), Ack({1}) + Le32(77));
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);
  // A second command header ends the connection without an answer.
  comm->Feed(Header(19));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_TRUE(proto()->IsFinished());
  comm.reset();
  EXPECT_EQ(commands.destroyed, 1);
}

TEST_F(ProtoSeamTest, EncryptionStartThenOneHeaderInsideTls) {
  env.createTls = [] { return std::make_unique<XorTls>(true); };
  Connect();
  comm->Feed(Header(16));
  EXPECT_EQ(comm->Take(), Ack({1}) + "HELLO");  // both in plain
  EXPECT_EQ(proto()->GetState(), CProto::SSLHANDSHAKE);
  // The last handshake record arrives with the first encrypted bytes behind it.
  const Bytes inner = Xor(Header(8));
  comm->Feed("FIN" + inner.substr(0, 10));
  EXPECT_EQ(comm->Take(), "");
  comm->Feed(inner.substr(10));
  EXPECT_EQ(comm->Take(), Xor(Ack({1})) + Xor(Le32(65536)));
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);

  // A reply of any length is sent whole.
  const Bytes big(70000, 'x');
  EXPECT_EQ(proto()->SendToPeer(big.data(), static_cast<UINT>(big.size())), 0);
  EXPECT_EQ(comm->Take(), Xor(big));

  // After a query inside TLS, a third header ends the connection.
  Connect();
  comm->Feed(Header(16));
  comm->Feed("FIN");
  comm->Feed(Xor(Header(18)));
  EXPECT_EQ(comm->Take(), Ack({1}) + "HELLO" + Xor(Ack({1})));
  comm->Feed(Xor(Header(18)));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(ProtoSeamTest, EncryptionRefusedOrBroken) {
  env.createTls = [] { return std::make_unique<XorTls>(false); };
  Connect();
  comm->Feed(Header(16));
  EXPECT_EQ(comm->Take(), Ack({3}));
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);

  env.createTls = [] { return std::make_unique<XorTls>(true); };
  Connect();
  comm->Feed(Header(16));
  comm->Take();
  comm->Feed("BAD");
  EXPECT_EQ(comm->Take(), "ALERT");  // the layer's alert goes out before the connection ends
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_TRUE(proto()->IsFinished());

  // Broken records end the connection; what follows them is not looked at.
  Connect();
  comm->Feed(Header(16));
  comm->Feed("FIN");
  comm->Take();
  comm->Feed("\xFE" + Xor(Header(18)));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(ProtoSeamTest, WhatTheTlsLayerWritesGoesOutBeforeTheReply) {
  env.createTls = [] { return std::make_unique<XorTls>(true); };
  Connect();
  comm->Feed(Header(16));
  comm->Feed("FIN");
  comm->Take();
  // The header's records with a message the layer answers in the middle, all in one receive.
  const Bytes header = Xor(Header(9));
  comm->Feed(header.substr(0, 20) + "\xFF" + header.substr(20));
  EXPECT_EQ(comm->Take(), "k" + Xor(Ack({1})) + Xor(Le32(128000)));
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
}

TEST_F(ProtoSeamTest, ChannelConnectionSendsToItsQueue) {
  CProto proto(env, 1, nullptr);
  Bytes queued;
  EXPECT_EQ(proto.SendToPeer("x", 1), -1);  // no queue yet
  proto.SetQueueSender([&](const BYTE* data, UINT length) {
    queued.append(reinterpret_cast<const char*>(data), length);
    return static_cast<int>(length);
  });
  proto.InitPeerConn();
  proto.GetReceivedData(PROTO_HEADER_SIZE, reinterpret_cast<const BYTE*>(Header(9).data()));
  EXPECT_EQ(queued, Ack({0, 1}) + Le32(128000));
}
