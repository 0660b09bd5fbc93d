// The print server's end of a job connection in tests, plain or inside TLS with an OpenSSL server
// session over the socket, against whatever serves the port (the service program, a channel host,
// the ICA host); job data that show any byte lost, doubled or moved, its packets, jobs that come
// whole right before the client stops, and the job lines the client wrote with what each line's
// CUPS job printed.
//
//   qvtest::ServerEnd server(port);
//   ASSERT_TRUE(server.StartTls(certs));
//   ASSERT_TRUE(server.Send(qvtest::CommandHeader("-1", 7, 0, 0)));
//   EXPECT_EQ(server.ReadAck(), 1);
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

namespace qvtest {

using tlstest::Bytes;

class ServerEnd {
 public:
  // Connected to the client on `port`, its Ack0 read.
  explicit ServerEnd(unsigned port) : m_fd(ConnectLoopback(port, 30)) {
    if (m_fd >= 0 && ReadByte(m_fd) != 0) Close();
  }
  ~ServerEnd() { Close(); }
  ServerEnd(const ServerEnd&) = delete;
  ServerEnd& operator=(const ServerEnd&) = delete;

  bool IsOpen() const { return m_fd >= 0; }

  // Command 16 and the handshake, the test presenting the server certificate of `certs`.
  bool StartTls(const tlstest::CertFixture& certs) {
    if (!Send(CommandHeader("-1", 16, 0, 0)) || ReadAck() != 1) return false;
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
        ack = ReadByte(m_fd);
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

// Job data that show any byte lost, doubled or moved.
inline Bytes JobData(size_t size, unsigned seed) {
  Bytes data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * (seed | 1)) ^ (i >> 9) ^ seed);
  data[0] = 'J';
  return data;
}

// The job's packets of at most `size` bytes, the last one with sequence number 0.
inline std::vector<Bytes> JobPackets(const Bytes& data, size_t size) {
  std::vector<Bytes> packets;
  for (size_t at = 0; at < data.size(); at += size)
    packets.push_back(prototest::Packet(at + size >= data.size() ? 0 : static_cast<unsigned>(packets.size() + 1),
                                        data.substr(at, size)));
  return packets;
}

// How the server ends right behind a job's last packet: not at all (inside TLS its close_notify
// alone ends the session), with the end of its stream, or by closing its socket.
enum class ServerEnding { kNone, kShutDown, kClose };

// A raw job (command 7) of `packets` on a new connection to `port` (inside TLS with `certs`), each
// packet answered before the next; the last one goes in one send with, inside TLS, the session's
// close_notify behind it, and the server ends as `ending` says at once. The last packet's answer
// as ReadAck reads it; 0 when the socket was closed and nothing is read.
inline int SendJobEndingBehindItsLastPacket(unsigned port, const tlstest::CertFixture* certs,
                                            const std::vector<Bytes>& packets, ServerEnding ending) {
  ServerEnd server(port);
  if (!server.IsOpen() || (certs != nullptr && !server.StartTls(*certs))) {
    ADD_FAILURE() << "no connection" << (certs != nullptr ? " inside TLS" : "");
    return -3;
  }
  if (!server.Send(CommandHeader("-1", 7, 0, 0)) || server.ReadAck() != 1) {
    ADD_FAILURE() << "command 7 not accepted";
    return -3;
  }
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    if (!server.Send(packets[i]) || server.ReadAck() != 1) {
      ADD_FAILURE() << "packet " << i << " not answered";
      return -3;
    }
  }
  Bytes wire = server.Wire(packets.back());
  if (certs != nullptr) wire += server.Tls().Close();
  if (!server.Write(wire)) {
    ADD_FAILURE() << "the last packet not sent";
    return -3;
  }
  if (ending == ServerEnding::kShutDown) server.ShutDownSending();
  if (ending == ServerEnding::kClose) {
    server.Close();
    return 0;
  }
  return server.ReadAck();
}

// A job that comes whole right before the client stops: plain or inside TLS; its server closes
// right behind its last packet, or stays and reads the packet's answer.
struct WholeJob {
  bool tls;
  bool reads;
};

// A client test (T: a ServiceTest, or one derived from it) that prints jobs from the server end,
// plain or inside TLS: the client presents a certificate of `certs` and trusts their CA.
template <typename T>
class ServerEndTest : public T {
 protected:
  // The capture printer `printer` as the default of `cups`, and the client's certificate.
  void PrepareJobs(PrivateCups& cups, const std::string& printer) {
    ASSERT_TRUE(cups.AddPrinter(printer));
    ASSERT_TRUE(cups.SetDefault(printer));
    this->SetValue("CertName", "REG_SZ", tlstest::CertFixture::kClientName);
    certs.AddClient("client.pem");
    certs.TrustCa();
  }

  // Jobs that come whole right before the client stops: each `data` as the single packet of a
  // raw job, plain or inside TLS, whose server either closes right behind the packet (inside TLS
  // with its close_notify in the same send) or stays and waits for the packet's answer; all while
  // the scheduler of `cups` answers nothing. Then SIGTERM, once the client has taken every job's
  // packet; the scheduler answers again only once the client's stop has begun (a line
  // "Stopping: " in its debug log, EnableDebugLog before the start, or in its output), so each
  // job is printed, or not, while the client stops. `answers` gets for each job the answer its
  // server read (ReadAck: -2 when the connection ended without one), 0 for a server that closed.
  // The program stopped is the one the test started (`program` when given, which is then set to
  // -1 once it has ended). The client's wait status; -1 when it did not end.
  int SendWholeJobsThenStop(PrivateCups& cups, const std::vector<WholeJob>& jobs, const Bytes& data,
                            std::vector<int>& answers, pid_t* program = nullptr) {
    pid_t& stopped = program != nullptr ? *program : this->service;
    answers.assign(jobs.size(), 0);
    const std::string taken = "packet complete (Proto ";
    const int before = this->CountLogLines(taken);
    // Every connection is ready for its job's packet first, so that the packets come close together,
    // well within the time a request to the scheduler may take.
    std::vector<std::unique_ptr<ServerEnd>> servers;
    std::vector<Bytes> wires;
    for (const WholeJob& job : jobs) {
      auto server = std::make_unique<ServerEnd>(this->port);
      if (!server->IsOpen() || (job.tls && !server->StartTls(certs)) ||
          !server->Send(CommandHeader("-1", 7, 0, 0)) || server->ReadAck() != 1) {
        ADD_FAILURE() << "command 7 not accepted" << (job.tls ? " inside TLS" : "");
        return -1;
      }
      wires.push_back(server->Wire(JobPackets(data, data.size()).front()));
      if (job.tls && !job.reads) wires.back() += server->Tls().Close();
      servers.push_back(std::move(server));
    }
    FrozenScheduler frozen(cups);
    if (!frozen.Freeze()) {
      ADD_FAILURE() << "the scheduler was not stopped";
      return -1;
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_TRUE(servers[i]->Write(wires[i]));
      if (!jobs[i].reads) servers[i]->Close();
    }
    for (int i = 0; i < 400 && this->CountLogLines(taken) < before + static_cast<int>(jobs.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(this->CountLogLines(taken), before + static_cast<int>(jobs.size())) << this->DebugLog();
    const std::string stopping = "Stopping: ";
    const auto stops = [&] {
      const std::string output = ReadWholeFile(this->log);
      int count = this->CountLogLines(stopping);
      for (size_t at = 0; (at = output.find(stopping, at)) != std::string::npos; at += stopping.size()) ++count;
      return count;
    };
    const int stopsBefore = stops();
    if (kill(stopped, SIGTERM) != 0) return -1;
    for (int i = 0; i < 400 && stops() == stopsBefore; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frozen.Thaw();
    for (size_t i = 0; i < jobs.size(); ++i)
      if (jobs[i].reads) answers[i] = servers[i]->ReadAck();
    const int status = this->WaitForExit(stopped, 30000);
    if (status != -1) stopped = -1;
    return status;
  }

  // The jobs of SendWholeJobsThenStop of every kind: plain and inside TLS, each with a server that
  // closes and with one that waits. Each waiting server gets the last acknowledgement (1). The
  // client's wait status.
  int StopRightBehindWholeJobs(PrivateCups& cups, const Bytes& data) {
    const std::vector<WholeJob> jobs{{false, false}, {true, false}, {false, true},
                                     {true, true},   {false, true}, {true, true}};
    static_assert(kWholeJobsAtTheStop == 6);
    std::vector<int> answers;
    const int status = SendWholeJobsThenStop(cups, jobs, data, answers);
    for (size_t i = 0; i < jobs.size(); ++i)
      EXPECT_EQ(answers[i], jobs[i].reads ? 1 : 0)
          << "job " << i << (jobs[i].tls ? " inside TLS\n" : "\n") << ReadWholeFile(this->log) << this->DebugLog();
    return status;
  }
  static constexpr size_t kWholeJobsAtTheStop = 6;

  tlstest::CertFixture certs;
};

// One job line of the client, its result and the data its CUPS job printed.
struct JobLine {
  std::string line;
  std::string result;
  Bytes printed;
};

// Waits (at most 60 s) until the client's output `log` holds `count` job lines; the lines in their
// order, each with what its CUPS job printed on the capture printer `printer`.
inline std::vector<JobLine> WaitForJobLines(const fs::path& log, const PrivateCups& cups, const std::string& printer,
                                            size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1200; ++i) {
    lines.clear();
    std::istringstream text(ReadWholeFile(log));
    for (std::string line; std::getline(text, line);)
      if (line.find(": Job from ") != std::string::npos) lines.push_back(line);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const TextPattern pattern("CUPS job ([0-9]+), [0-9]+ bytes: (.*)$");
  std::vector<JobLine> jobs;
  for (const std::string& line : lines) {
    const std::vector<std::string> match = pattern.Search(line);
    JobLine job{line, match.empty() ? std::string() : match[2], {}};
    if (!match.empty()) job.printed = cups.ReadCapture(printer, std::stoi(match[1])).value_or("");
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// `count` job lines come, and each says that the job printed all of `data`, which its CUPS job on
// the capture printer `printer` printed.
inline void ExpectEveryJobPrinted(const fs::path& log, const PrivateCups& cups, const std::string& printer,
                                  size_t count, const Bytes& data) {
  const std::vector<JobLine> jobs = WaitForJobLines(log, cups, printer, count);
  EXPECT_EQ(jobs.size(), count) << ReadWholeFile(log);
  const std::string size = ", " + std::to_string(data.size()) + " bytes: ";
  for (const JobLine& job : jobs) {
    SCOPED_TRACE(job.line);
    EXPECT_EQ(job.result, "printed");
    EXPECT_NE(job.line.find(size), std::string::npos);
    EXPECT_TRUE(job.printed == data) << job.printed.size() << " bytes printed";
  }
}

}  // namespace qvtest
