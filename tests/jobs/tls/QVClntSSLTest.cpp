// The TLS client against an OpenSSL server session over memory buffers, with certificates made
// for the test in a temporary store.
#include "jobs/tls/QVClntSSL.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"
#include "support/TlsTestSupport.h"

using tlstest::Bytes;
using tlstest::CertFixture;
using tlstest::MemoryServer;

namespace {

// Turns a byte vector from the client's API into the string-based Bytes that the server session
// and the expectations use.
Bytes Str(const std::vector<BYTE>& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Each test builds its own client and server session; the log is captured so that tests can check
// what Prepare, the handshake and Decrypt report.
class QVClntSSLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
    // The store gets a client certificate and a trusted CA before any client is made; tests that
    // need other contents remove the directories and rebuild them.
    certs.AddClient("a.pem");
    certs.TrustCa();
  }
  void TearDown() override {
    // The captured lines are printed only on failure, since the log goes into the capture and not
    // to the output.
    if (HasFailure()) {
      for (const std::string& line : log.Texts()) std::printf("log: %s\n", line.c_str());
    }
  }

  // Matches a substring over every line captured since the test began, so lines from earlier cases
  // of the same test still count.
  bool Logged(const std::string& text) const {
    const std::vector<std::string> texts = log.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
  }

  // Runs the handshake; `behind` goes into the chunk that completes it on the client's side.
  // Returns the client's last result; what the server sent after the client was done stays in
  // `pending`.
  CProtoTls::HandshakeResult Handshake(CQVClntSSL& client, MemoryServer& server,
                                       const std::function<Bytes()>& behind = {}) {
    std::vector<BYTE> out;
    // The client puts here any bytes it was given beyond the end of the handshake, so they can be
    // decrypted afterwards.
    std::vector<BYTE> left;
    pending.clear();
    // With no input yet, the first step only produces the client's opening message.
    CProtoTls::HandshakeResult result = client.HandshakeStep(nullptr, 0, out, left);
    // Ten rounds bound the exchange, so a handshake that never ends returns HANDSHAKE_CONTINUE
    // instead of looping.
    for (int round = 0; round < 10 && result == CProtoTls::HANDSHAKE_CONTINUE; ++round) {
      Bytes fromServer = server.Accept(Str(out));
      // Bytes from `behind` are added only once the server is done, so they share a chunk with the
      // server's last flight and must come back through `left`.
      if (server.Done() && behind) fromServer += behind();
      // Cleared so that the next round gives the server only what this step wrote.
      out.clear();
      result = client.HandshakeStep(reinterpret_cast<const BYTE*>(fromServer.data()),
                                    static_cast<UINT>(fromServer.size()), out, left);
    }
    // The client's final output is kept even on failure, so a test can hand its alert to the
    // server.
    lastOut = Str(out);
    leftover = Str(left);
    // If the client finishes first, its last flight is needed to complete the server's side; what
    // the server answers is kept in `pending` and must be decrypted before any later record.
    if (result == CProtoTls::HANDSHAKE_DONE && !server.Done()) pending = server.Accept(lastOut);
    return result;
  }

  // A client with the store's certificate, its handshake with `server` done.
  std::unique_ptr<CQVClntSSL> Connected(MemoryServer& server) {
    auto client = std::make_unique<CQVClntSSL>(CertFixture::kClientName, 0);
    // Prepare has to succeed before HandshakeStep; EXPECT is used because a helper that returns a
    // value cannot use ASSERT.
    EXPECT_TRUE(client->Prepare());
    EXPECT_EQ(Handshake(*client, server), CProtoTls::HANDSHAKE_DONE);
    return client;
  }

  // Gives `in` to the client and decrypts until it needs more; returns the results in order.
  std::vector<int> Decrypt(CQVClntSSL& client, const Bytes& in, Bytes& plain, Bytes& toSend) {
    std::vector<int> results;
    const BYTE* data = reinterpret_cast<const BYTE*>(in.data());
    UINT length = static_cast<UINT>(in.size());
    // The first call gets the whole input; later calls pass nothing, so the client works through
    // what it buffered. Twenty calls bound the loop.
    for (int i = 0; i < 20; ++i) {
      std::vector<BYTE> out;
      std::vector<BYTE> send;
      const int result = client.Decrypt(data, length, out, send);
      data = nullptr;
      length = 0;
      results.push_back(result);
      plain += Str(out);
      toSend += Str(send);
      // The loop goes on only after CRYPT_OK, so the list ends with the result that stopped it,
      // e.g. three records then a request for more give {0, 0, 0, 1}.
      if (result != CProtoTls::CRYPT_OK) break;
    }
    return results;
  }

  qvtest::TempRegistry registry;
  // Built after `registry`, whose member it uses, so the order of these two fields has to stay.
  qvtest::LogCapture log{registry};
  CertFixture certs;
  Bytes lastOut;
  Bytes leftover;
  Bytes pending;
};

TEST_F(QVClntSSLTest, PrepareFindsTheFirstUsableCertificate) {
  using KeyIn = CertFixture::KeyIn;
  struct Case {
    const char* name;
    std::function<void(const CertFixture&)> store;
    std::string certName;
    int certStore;
    BOOL prepared;
    std::vector<std::string> lines;
  };
  const std::string name = CertFixture::kClientName;
  const Case cases[] = {
      {"empty name", [](const CertFixture& c) { c.AddClient("a.pem"); }, "", 0, FALSE,
       {"no certification name"}},
      {"no store", [](const CertFixture&) {}, name, 0, FALSE,
       {"Error 2 (No such file or directory) returned by CertOpenSystemStore: the certificate store " + certs.Store() +
            " cannot be read",
        "creating certificate failed"}},
      {"no match", [](const CertFixture& c) { c.AddClient("a.pem", "QV Client 2"); }, name, 0,
       FALSE, {"Error 0x80092004 returned by CertEnumCertificatesInStore", "creating certificate failed"}},
      {"only an expired match", [](const CertFixture& c) { c.AddClient("a.pem", "QV Client", true); },
       name, 0, FALSE, {"Error 0x80092004 returned by CertEnumCertificatesInStore"}},
      {"expired then valid",
       [](const CertFixture& c) {
         c.AddClient("a.pem", "QV Client", true);
         c.AddClient("b.pem");
       },
       name, 0, TRUE, {"client certificate 'QV Client' from " + certs.Store() + "/b.pem"}},
      {"key in its own file", [&](const CertFixture& c) { c.AddClient("a.pem", name, false, KeyIn::KEY_FILE); },
       name, 0, TRUE, {"from " + certs.Store() + "/a.pem"}},
      {"key missing", [&](const CertFixture& c) { c.AddClient("a.pem", name, false, KeyIn::NONE); },
       name, 0, FALSE, {"Error 0x8009030e returned by AcquireCredentialsHandle", "no private key"}},
      {"machine store", [&](const CertFixture& c) { c.AddClient("a.pem", name, false, KeyIn::SAME_FILE, true); },
       name, 1, TRUE, {"from " + certs.Store(true) + "/a.pem"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores are emptied so that no case sees certificates left by the one before it.
    std::filesystem::remove_all(certs.Store());
    std::filesystem::remove_all(certs.Store(true));
    c.store(certs);
    // Store 1 is the one that certs.Store(true) fills, as the machine store case shows.
    CQVClntSSL ssl(c.certName, c.certStore);
    EXPECT_EQ(ssl.Prepare(), c.prepared);
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
}

TEST_F(QVClntSSLTest, UnsupportedLibraryIsTriedOnce) {
  int tries = 0;
  // The factory returns no client and fills `error`; the count shows that the second Prepare fails
  // without calling it again.
  CQVClntSSL ssl(CertFixture::kClientName, 0, [&](std::string& error) {
    ++tries;
    error = "no TLS here";
    return std::unique_ptr<platform::TlsClient>();
  });
  EXPECT_FALSE(ssl.Prepare());
  EXPECT_FALSE(ssl.Prepare());
  EXPECT_EQ(tries, 1);
  EXPECT_TRUE(Logged("SSL not supported on system"));
  EXPECT_TRUE(Logged("no TLS here"));
}

TEST_F(QVClntSSLTest, LastHandshakeMessageAndFirstHeaderInOneChunk) {
  CQVClntSSL client(CertFixture::kClientName, 0);
  ASSERT_TRUE(client.Prepare());
  // The server is capped at TLS 1.2, where it sends the last handshake flight, so the 36-byte
  // record behind it reaches the client in the chunk that ends its handshake.
  MemoryServer server(certs.server, certs.ca, TLS1_2_VERSION);
  ASSERT_EQ(Handshake(client, server, [&] { return server.Send(Bytes(36, 'H')); }),
            CProtoTls::HANDSHAKE_DONE);
  EXPECT_TRUE(client.IsReady());
  EXPECT_TRUE(Logged("Handshake was successful"));
  // HandshakeStep does not decrypt the trailing record; it must appear in `leftover`.
  ASSERT_FALSE(leftover.empty());
  Bytes plain, toSend;
  EXPECT_EQ(Decrypt(client, leftover, plain, toSend), (std::vector<int>{0, 1}));
  EXPECT_EQ(plain, Bytes(36, 'H'));
}

TEST_F(QVClntSSLTest, RecordsTogetherAndSplitAndLongReplies) {
  MemoryServer server(certs.server, certs.ca);
  const auto connected = Connected(server);
  CQVClntSSL& client = *connected;
  // The session tickets and three records in one chunk.
  Bytes plain, toSend;
  Bytes three = pending;  // in order: each record advances the server's sequence number
  for (const char* text : {"one", "two", "three"}) three += server.Send(text);
  // The tickets yield no plaintext, so only the three records give CRYPT_OK before the client asks
  // for more.
  EXPECT_EQ(Decrypt(client, three, plain, toSend), (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(plain, "onetwothree");
  // A record split over two chunks.
  const Bytes record = server.Send("split");
  plain.clear();
  // Seven bytes hold the 5-byte record header and only part of the body, so the client keeps them
  // and asks for more.
  EXPECT_EQ(Decrypt(client, record.substr(0, 7), plain, toSend), (std::vector<int>{1}));
  EXPECT_TRUE(Logged("SSLincomplete, collected: 7"));
  EXPECT_EQ(Decrypt(client, record.substr(7), plain, toSend), (std::vector<int>{0, 1}));
  EXPECT_EQ(plain, "split");
  // Plain data records need no answer from the client.
  EXPECT_EQ(toSend, "");
  // A reply far above one record's size goes out whole.
  Bytes reply(40 * 1024, '\0');
  // The byte pattern changes with the position, so a record that is dropped or reordered shows up
  // in the comparison, which a constant fill would not.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 7);
  std::vector<BYTE> out;
  // 40 KiB is above the 16 KiB that one TLS record can carry, so `out` must hold several records.
  ASSERT_EQ(client.Encrypt(reinterpret_cast<const BYTE*>(reply.data()), static_cast<UINT>(reply.size()), out),
            CProtoTls::CRYPT_OK);
  EXPECT_EQ(server.Receive(Str(out)), reply);
}

TEST_F(QVClntSSLTest, PostHandshakeMessagesAreAnswered) {
  MemoryServer server(certs.server, certs.ca);
  const auto connected = Connected(server);
  CQVClntSSL& client = *connected;
  Bytes plain, toSend;
  // Tickets left from the handshake are drained first so that the first case is not affected by
  // them.
  Decrypt(client, pending, plain, toSend);

  struct Case {
    const char* name;
    std::function<Bytes()> message;
    bool answered;
  };
  const Case cases[] = {
      {"tickets", [&] { return server.Tickets(); }, false},
      {"key update asking for one in return", [&] { return server.KeyUpdate(true); }, true},
      {"key update asking for none", [&] { return server.KeyUpdate(false); }, false},
      {"certificate request", [&] { return server.RequestCertificate(); }, true},
  };
  // Each message comes in the chunk of the next record, or in a chunk of its own.
  for (const bool alone : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (alone ? ", alone" : ", with data behind it"));
      plain.clear();
      toSend.clear();
      Bytes records = c.message();
      if (alone) {
        // A message on its own yields no plaintext, so the only result is a request for more.
        EXPECT_EQ(Decrypt(client, records, plain, toSend), (std::vector<int>{1}));
        records.clear();
      }
      records += server.Send("data");
      EXPECT_EQ(Decrypt(client, records, plain, toSend),
                (std::vector<int>{0, 1}));
      EXPECT_EQ(plain, "data");
      // Only the key update that asks for one in return and the certificate request make the
      // client write something.
      EXPECT_EQ(!toSend.empty(), c.answered);
      // The server takes the answer, and both directions still work.
      std::vector<BYTE> out;
      ASSERT_EQ(client.Encrypt(reinterpret_cast<const BYTE*>("reply"), 5, out), CProtoTls::CRYPT_OK);
      // The answer goes before the reply because the client produced it first, and the server
      // decrypts records in order.
      EXPECT_EQ(server.Receive(toSend + Str(out)), "reply");
      plain.clear();
      EXPECT_EQ(Decrypt(client, server.Send("more"), plain, toSend), (std::vector<int>{0, 1}));
      EXPECT_EQ(plain, "more");
    }
  }
  // After the certificate request, the server holds the client's certificate.
  EXPECT_NE(SSL_get0_peer_certificate(server.ssl()), nullptr);
}

// The server's close_notify ends the session cleanly (no failure is logged); garbage and a
// renegotiation fail it.
TEST_F(QVClntSSLTest, CloseEndsTheSessionGarbageAndRenegotiationFailIt) {
  struct Case {
    const char* name;
    // Renegotiation exists only up to TLS 1.2, so that case caps the server's version.
    int maxVersion;
    std::function<Bytes(MemoryServer&)> bytes;
    CProtoTls::CryptResult result;
    const char* reason;
  };
  // close_notify first: no failure has been logged before it.
  const Case cases[] = {
      {"close_notify", TLS1_3_VERSION, [](MemoryServer& s) { return s.Close(); }, CProtoTls::CRYPT_CLOSED,
       "the server closed the TLS session"},
      {"garbage", TLS1_3_VERSION, [](MemoryServer&) { return Bytes("\x17\x03\x03\x00\x05garbage", 12); },
       CProtoTls::CRYPT_ERROR, "bad record mac"},
      {"renegotiation", TLS1_2_VERSION, [](MemoryServer& s) { return s.Renegotiate(); }, CProtoTls::CRYPT_ERROR,
       "renegotiation, which is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer server(certs.server, certs.ca, c.maxVersion);
    const auto client = Connected(server);
    Bytes plain, toSend;
    // Records still pending from the handshake are consumed first, so the tested bytes come next
    // in the server's sequence.
    Decrypt(*client, pending, plain, toSend);
    plain.clear();
    // The last result is the one that ended the decrypt loop.
    EXPECT_EQ(Decrypt(*client, c.bytes(server), plain, toSend).back(), c.result);
    EXPECT_EQ(plain, "");
    // Because Logged searches the whole test's log, this check holds for the close case only while
    // it runs first.
    EXPECT_EQ(Logged("DecryptMessage failed with"), c.result == CProtoTls::CRYPT_ERROR);
    EXPECT_TRUE(Logged(c.reason)) << c.reason;
  }
}

TEST_F(QVClntSSLTest, ServerOfAnUnknownCaIsRefused) {
  struct Case {
    const char* name;
    bool trustCa;
    const tlstest::Identity& server;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"another CA", true, certs.strangeServer,
       {"returned by InitializeSecurityContext (2)", "unable to get local issuer certificate"}},
      {"no CA in the store", false, certs.server, {"checked against the system's trust store"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CA is removed and restored only where `trustCa` is set, so the second case handshakes
    // with an empty trust directory.
    std::filesystem::remove_all(certs.Store() + "/ca");
    if (c.trustCa) certs.TrustCa();
    CQVClntSSL client(CertFixture::kClientName, 0);
    ASSERT_TRUE(client.Prepare());
    MemoryServer server(c.server, certs.ca);
    // The client refuses the server's certificate during the handshake and is not left ready.
    EXPECT_EQ(Handshake(client, server), CProtoTls::HANDSHAKE_ERROR);
    EXPECT_FALSE(client.IsReady());
    // The alert goes to the server, which then fails too.
    EXPECT_FALSE(lastOut.empty());
    server.Accept(lastOut);
    // The client's alert makes the server's handshake fail as well.
    EXPECT_FALSE(server.Done());
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
  }
}

}  // namespace
