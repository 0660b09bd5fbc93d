// A job's connection to the running service program on the private print system, with the test
// as the print server (inside TLS with an OpenSSL server session over the socket): key updates of
// both kinds in the middle of a job and after a spool upload, the server's end right behind a
// job's last packet, and one protocol engine for each connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"
#include "support/TlsTestSupport.h"

namespace fs = std::filesystem;
using tlstest::Bytes;

namespace {

// The print server's end of one connection: plain, or inside TLS once StartTls has run.
class ServerEnd {
 public:
  // Connected to the service on `port`, its Ack0 read.
  explicit ServerEnd(unsigned port) : m_fd(qvtest::ConnectLoopback(port, 30)) {
    if (m_fd >= 0 && qvtest::ReadByte(m_fd) != 0) Close();
  }
  ~ServerEnd() { Close(); }
  ServerEnd(const ServerEnd&) = delete;
  ServerEnd& operator=(const ServerEnd&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  // Command 16 and the handshake, the test presenting the server certificate of `certs`.
  bool StartTls(const tlstest::CertFixture& certs) {
    if (!Send(qvtest::CommandHeader("-1", 16, 0, 0)) || ReadAck() != 1) return false;
    m_tls = std::make_unique<tlstest::MemoryServer>(certs.server, certs.ca);
    while (!m_tls->Done()) {
      const Bytes in = ReadRaw();
      if (in.empty() || !Write(m_tls->Accept(in))) return false;
    }
    return true;
  }

  // `plain` as it goes on the wire: inside TLS as records (the session's next ones).
  Bytes Wire(const Bytes& plain) { return m_tls ? m_tls->Send(plain) : plain; }
  bool Send(const Bytes& plain) { return Write(Wire(plain)); }
  // Bytes as they are, in one send.
  bool Write(const Bytes& bytes) {
    return bytes.empty() || send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next acknowledgement other than 2 (still working); -1 when none came in time, -2 when
  // the connection ended.
  int ReadAck() {
    for (;;) {
      int ack;
      if (!m_tls) {
        ack = qvtest::ReadByte(m_fd);
      } else {
        while (m_plain.empty()) {
          const Bytes in = ReadRaw();
          if (in.empty()) return m_ended ? -2 : -1;
          m_plain += m_tls->Receive(in);
        }
        ack = static_cast<unsigned char>(m_plain[0]);
        m_plain.erase(0, 1);
      }
      if (ack != 2) return ack;
    }
  }

  // A key update of the session in a send of its own. One that asks for the client's in return
  // waits until that has come.
  bool KeyUpdate(bool answerAsked) {
    if (!Write(m_tls->KeyUpdate(answerAsked))) return false;
    if (!answerAsked) return true;
    const Bytes in = ReadRaw();
    m_plain += m_tls->Receive(in);
    return !in.empty();
  }
  tlstest::MemoryServer& Tls() { return *m_tls; }

  void ShutDownSending() { shutdown(m_fd, SHUT_WR); }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  // What has come, once something has; empty when nothing came in time or the connection ended.
  Bytes ReadRaw() {
    char buffer[16384];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    m_ended = n == 0;
    return n > 0 ? Bytes(buffer, static_cast<size_t>(n)) : Bytes();
  }

  int m_fd;
  std::unique_ptr<tlstest::MemoryServer> m_tls;
  Bytes m_plain;
  bool m_ended = false;
};

class JobConnectionTest : public qvtest::ServiceTest {
 protected:
  // The service with the private print system's printer `printer` as its default, and a client
  // certificate for TLS.
  void StartWithPrinter(qvtest::PrivateCups& cups, const std::string& printer) {
    ASSERT_TRUE(cups.AddPrinter(printer));
    ASSERT_TRUE(cups.SetDefault(printer));
    SetValue("CertName", "REG_SZ", tlstest::CertFixture::kClientName);
    certs.AddClient("client.pem");
    certs.TrustCa();
    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  }

  // Job data that show any byte lost, doubled or moved.
  static Bytes JobData(size_t size, unsigned seed) {
    Bytes data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * (seed | 1)) ^ (i >> 9) ^ seed);
    data[0] = 'J';
    return data;
  }
  // The job's packets of at most `size` bytes, the last one with sequence number 0.
  static std::vector<Bytes> Packets(const Bytes& data, size_t size) {
    std::vector<Bytes> packets;
    for (size_t at = 0; at < data.size(); at += size)
      packets.push_back(prototest::Packet(at + size >= data.size() ? 0 : static_cast<unsigned>(packets.size() + 1),
                                          data.substr(at, size)));
    return packets;
  }
  // Waits (at most 60 s) until the service has written `count` job lines; their results and the
  // data that each line's CUPS job printed, in the order of the lines.
  struct JobLine {
    std::string line;
    std::string result;
    Bytes printed;
  };
  std::vector<JobLine> WaitForJobLines(qvtest::PrivateCups& cups, const std::string& printer, size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1200; ++i) {
      lines.clear();
      std::istringstream text(qvtest::ReadWholeFile(log));
      for (std::string line; std::getline(text, line);)
        if (line.find(": Job from ") != std::string::npos) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const qvtest::TextPattern pattern("CUPS job ([0-9]+), [0-9]+ bytes: (.*)$");
    std::vector<JobLine> jobs;
    for (const std::string& line : lines) {
      const std::vector<std::string> match = pattern.Search(line);
      JobLine job{line, match.empty() ? std::string() : match[2], {}};
      if (!match.empty()) job.printed = cups.ReadCapture(printer, std::stoi(match[1])).value_or("");
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  tlstest::CertFixture certs;
};

}  // namespace

// Key updates of both kinds, alone, in front of a packet and behind the last one in the same
// send, leave the job as it was; so do both after the spool file of command 1 has been
// acknowledged, before the server's end.
TEST_F(JobConnectionTest, KeyUpdatesInTheMiddleOfAJobAndAfterASpoolUpload) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  StartWithPrinter(*cups, "KeyUpdate_Capture");

  const Bytes raw = JobData(150000, 7);
  {
    ServerEnd server(port);
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(server.StartTls(certs));
    ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 7, 0, 0)));
    ASSERT_EQ(server.ReadAck(), 1);
    const std::vector<Bytes> packets = Packets(raw, 30000);
    ASSERT_EQ(packets.size(), 5u);
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      // The session's messages go on the wire in the order they are made.
      Bytes wire;
      const auto bothKinds = [&] {
        wire += server.Tls().KeyUpdate(true);
        wire += server.Tls().KeyUpdate(false);
      };
      if (i == 1) {
        ASSERT_TRUE(server.KeyUpdate(true));
      } else if (i == 2) {
        ASSERT_TRUE(server.KeyUpdate(false));
      } else if (i == 3) {
        bothKinds();
      }
      wire += server.Wire(packets[i]);
      if (i == 4) bothKinds();
      ASSERT_TRUE(server.Write(wire));
      ASSERT_EQ(server.ReadAck(), 1);
    }
    ASSERT_TRUE(server.Write(server.Tls().Close()));
  }

  const Bytes spooled = JobData(50000, 11);
  {
    ServerEnd server(port);
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(server.StartTls(certs));
    const Bytes zip = Zip(spooled);
    ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 1, static_cast<uint32_t>(zip.size()), 0)));
    ASSERT_EQ(server.ReadAck(), 1);
    ASSERT_TRUE(server.Send(zip));
    ASSERT_EQ(server.ReadAck(), 1);
    ASSERT_TRUE(server.KeyUpdate(true));
    ASSERT_TRUE(server.KeyUpdate(false));
    // The spool file is printed at the server's end.
    ASSERT_TRUE(server.Write(server.Tls().Close()));
  }

  const std::vector<JobLine> jobs = WaitForJobLines(*cups, "KeyUpdate_Capture", 2);
  ASSERT_EQ(jobs.size(), 2u) << qvtest::ReadWholeFile(log);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].line);
    EXPECT_EQ(jobs[i].result, "printed");
    EXPECT_NE(jobs[i].line.find(i == 0 ? ", 150000 bytes: " : ", 50000 bytes: "), std::string::npos);
    EXPECT_TRUE(jobs[i].printed == (i == 0 ? raw : spooled)) << jobs[i].printed.size() << " bytes printed";
  }
}

// The server's end right behind a job's last packet, however it comes (TLS's close_notify in the
// same send as the packet, the end of the TCP stream right after it, or both; the server waiting
// for the last acknowledgement or not): the job prints, each time, and its line says so.
TEST_F(JobConnectionTest, EndRightBehindTheLastPacketPrintsTheJobEveryTime) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  StartWithPrinter(*cups, "End_Capture");
  enum class Stream { OPEN, SHUT_DOWN, CLOSED };
  struct Case {
    const char* name;
    bool tls;
    Stream stream;
  };
  const Case cases[] = {
      {"plain, end of the stream", false, Stream::SHUT_DOWN},
      {"plain, socket closed", false, Stream::CLOSED},
      {"close_notify", true, Stream::OPEN},
      {"close_notify and the end of the stream", true, Stream::SHUT_DOWN},
      {"close_notify and socket closed", true, Stream::CLOSED},
  };
  constexpr int kRounds = 3;
  const Bytes data = JobData(90000, 3);
  const std::vector<Bytes> packets = Packets(data, 30000);
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ServerEnd server(port);
      ASSERT_TRUE(server.IsOpen());
      if (c.tls) {
        ASSERT_TRUE(server.StartTls(certs));
      }
      ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 7, 0, 0)));
      ASSERT_EQ(server.ReadAck(), 1);
      for (size_t i = 0; i + 1 < packets.size(); ++i) {
        ASSERT_TRUE(server.Send(packets[i]));
        ASSERT_EQ(server.ReadAck(), 1);
      }
      Bytes wire = server.Wire(packets.back());
      if (c.tls) wire += server.Tls().Close();
      ASSERT_TRUE(server.Write(wire));
      if (c.stream == Stream::SHUT_DOWN) server.ShutDownSending();
      if (c.stream == Stream::CLOSED) {
        server.Close();
      } else {
        EXPECT_EQ(server.ReadAck(), 1);
      }
    }
  }

  const size_t count = std::size(cases) * kRounds;
  const std::vector<JobLine> jobs = WaitForJobLines(*cups, "End_Capture", count);
  ASSERT_EQ(jobs.size(), count) << qvtest::ReadWholeFile(log);
  for (const JobLine& job : jobs) {
    SCOPED_TRACE(job.line);
    EXPECT_EQ(job.result, "printed");
    EXPECT_NE(job.line.find(", 90000 bytes: "), std::string::npos);
    EXPECT_TRUE(job.printed == data) << job.printed.size() << " bytes printed";
  }
}

// Each accepted connection has one protocol engine, created when it is accepted and destroyed
// with it: no other engine is made and thrown away.
TEST_F(JobConnectionTest, EachAcceptedConnectionHasOneEngine) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Query("revision"), 0) << qvtest::ReadWholeFile(QueryOutput());
  const std::string accepted = ") accepted with (Proto ";
  for (int i = 0; i < 400 && CountLogLines("Destructor called (Proto ") < CountLogLines(accepted); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int connections = CountLogLines(accepted);
  EXPECT_GE(connections, 6);
  EXPECT_EQ(CountLogLines("Created (Proto "), connections) << DebugLog();
  EXPECT_EQ(CountLogLines("Destructor called (Proto "), connections) << DebugLog();
}
