#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "platform/net/AsyncSocket.h"
#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TlsTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The service program with a private settings store and lock directory, "Port" on a free
// loopback port.
class EndToEndTest : public qvtest::ServiceTest {};

}  // namespace

// The service program as a process: a private settings store, the private print system with one
// capture printer as the default destination, jobs of commands 13, 7 and 1 from the server tool,
// each found byte for byte in a capture file; SIGTERM ends it cleanly.
TEST_F(EndToEndTest, ServiceProgramPrintsRawAndSpoolJobsAndStopsOnSigterm) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("E2E_Capture"));
  ASSERT_TRUE(cups->SetDefault("E2E_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");

  const pid_t service = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const std::string portText = std::to_string(port);
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = RunAndWait({qvtest::BinDir() + "qvserver", "--port", portText, "--timeout", "2000", "packetsize"}, dir / "probe.txt") == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << qvtest::ReadWholeFile(log);

  std::set<std::string> sent;
  struct Job {
    std::vector<std::string> args;
    size_t size;
  };
  const Job jobs[] = {{{"raw", "JOB", "--command", "13", "--packet", "10000"}, 70001},
                      {{"raw", "JOB", "--command", "7", "--packet", "65536"}, 200000},
                      {{"spool", "JOB"}, 30000}};
  int n = 0;
  for (const Job& job : jobs) {
    std::string data(job.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(n) * 13) ^ (i >> 8));
    data[0] = 'Q';  // neither PDF nor PostScript
    const fs::path file = dir / ("job" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << data;
    sent.insert(data);
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--port", portText, "--printer", "-1"};
    for (std::string a : job.args) args.push_back(a == "JOB" ? file.string() : a);
    EXPECT_EQ(RunAndWait(args, log), 0) << qvtest::ReadWholeFile(log);
  }

  // Every job reaches the capture printer once, byte for byte.
  std::set<std::string> captured;
  for (int i = 0; i < 600 && captured.size() < sent.size(); ++i) {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("E2E_Capture-", 0) == 0) captured.insert(qvtest::ReadWholeFile(entry.path()));
    if (captured.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_TRUE(captured == sent);

  // The queries over TCP: printer lists in both forms, revision, status.
  for (const std::vector<std::string>& query : {std::vector<std::string>{"list"}, {"list", "--wide"}}) {
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--port", portText};
    args.insert(args.end(), query.begin(), query.end());
    const fs::path out = dir / "query.txt";
    ASSERT_EQ(RunAndWait(args, out), 0) << qvtest::ReadWholeFile(out);
    EXPECT_NE(qvtest::ReadWholeFile(out).find("\tE2E_Capture\t"), std::string::npos) << qvtest::ReadWholeFile(out);
  }
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", portText, "revision"}, dir / "rev.txt"), 0);
  EXPECT_EQ(qvtest::ReadWholeFile(dir / "rev.txt").rfind("revision ", 0), 0u) << qvtest::ReadWholeFile(dir / "rev.txt");
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", portText, "--printer", "-1", "status"}, dir / "st.txt"), 0)
      << qvtest::ReadWholeFile(dir / "st.txt");

  // Raw exchanges: the HTTP probe in three pieces, and a message for the user, which the service
  // logs and confirms at once. Each ends with the service closing the connection.
  // `ahead[i]`, when given, is how many bytes must have come back before piece i is sent: the
  // protocol is lockstep, so a piece that must wait for an acknowledgement waits for it.
  const auto exchange = [&](const std::vector<std::string>& pieces, long timeoutSeconds = 10,
                            const std::vector<size_t>& ahead = {}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char buffer[4096];
      for (size_t i = 0; i < pieces.size(); ++i) {
        const size_t wanted = i < ahead.size() ? ahead[i] : 0;
        for (ssize_t n; received.size() < wanted && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
          received.append(buffer, static_cast<size_t>(n));
        send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return received;
  };
  const std::string http = exchange({"GET / HTTP/1.0\r\n", "Host: probe\r\n", "\r\n"});
  ASSERT_EQ(http.size(), 1u + 213u);  // Ack0, then the answer; then the connection is closed
  EXPECT_EQ(http.substr(1, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(http.substr(1 + 170, 6), "GIF89a");

  const auto header = [](const char* printer, uint32_t command, uint32_t length, uint32_t parameter) {
    std::string h(20, '\0');
    h.replace(0, std::strlen(printer), printer);
    for (uint32_t v : {2u, command, length, parameter})
      for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    return h;
  };
  const std::string text = "Paper low\r\nforged line";
  EXPECT_EQ(exchange({header("1", 3, static_cast<uint32_t>(text.size()), 2), text}, 10, {0, 2}),
            std::string("\0\1\1", 3));

  // The default printer's properties: answered by the request thread with the entry (or, when it
  // cannot be built, acknowledgement 5); the connection then waits for the server to close it.
  const std::string props = exchange({header("-1", 17, 0, 0x3FE)}, 3);
  ASSERT_GE(props.size(), 2u);
  EXPECT_TRUE((props[1] == 1 && props.size() > 2) || (props[1] == 5 && props.size() == 2)) << props.size();

  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
}

// Command 16 from the server tool: with the client certificate in the store, a raw job, a spool
// job (whose print-out the server's close_notify starts, as a close of the connection does) and a
// printer list travel inside TLS; without one, encryption is refused with acknowledgement 3.
TEST_F(EndToEndTest, JobsAndPrinterListInsideTls) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("TLS_Capture"));
  ASSERT_TRUE(cups->SetDefault("TLS_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  SetValue("CertName", "REG_SZ", tlstest::CertFixture::kClientName);
  tlstest::CertFixture certs;
  certs.AddClient("client.pem");
  certs.TrustCa();

  const pid_t service = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const std::string portText = std::to_string(port);
  const std::vector<std::string> tls{qvtest::BinDir() + "qvserver", "--port", portText, "--tls", certs.ServerFile("ca.pem"),
                                     certs.ServerFile("cert.pem"), certs.ServerFile("key.pem")};
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = RunAndWait({qvtest::BinDir() + "qvserver", "--port", portText, "--timeout", "2000", "packetsize"}, dir / "probe.txt") == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << qvtest::ReadWholeFile(log);

  std::set<std::string> sent;
  for (const std::string command : {"raw", "spool"}) {
    std::string data(command == "raw" ? 300000 : 70000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * (command == "raw" ? 11 : 13)) ^ (i >> 9));
    data[0] = 'Q';
    const fs::path file = dir / command;
    std::ofstream(file, std::ios::binary) << data;
    sent.insert(data);
    std::vector<std::string> job = tls;
    job.insert(job.end(), {"--printer", "-1", command, file.string(), "--packet", "50000"});
    EXPECT_EQ(RunAndWait(job, log), 0) << qvtest::ReadWholeFile(log);
  }

  std::vector<std::string> list = tls;
  list.insert(list.end(), {"list", "--wide"});
  const fs::path out = dir / "list.txt";
  EXPECT_EQ(RunAndWait(list, out), 0) << qvtest::ReadWholeFile(out);
  EXPECT_NE(qvtest::ReadWholeFile(out).find("\tTLS_Capture\t"), std::string::npos) << qvtest::ReadWholeFile(out);

  // Each job reaches the printer once, byte for byte.
  std::set<std::string> captured;
  for (int i = 0; i < 600 && captured.size() < sent.size(); ++i) {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("TLS_Capture-", 0) == 0) captured.insert(qvtest::ReadWholeFile(entry.path()));
    if (captured.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_TRUE(captured == sent);

  // Without a usable certificate the connection stays plain and the server is told so.
  fs::remove_all(certs.Store());
  const fs::path refused = dir / "refused.txt";
  EXPECT_NE(RunAndWait(list, refused), 0);
  EXPECT_NE(qvtest::ReadWholeFile(refused).find("acknowledgement 3"), std::string::npos) << qvtest::ReadWholeFile(refused);
  // The service says why: the system's error and its meaning, with the store it looked in.
  EXPECT_NE(qvtest::ReadWholeFile(log).find("qvn32svc: Error 2 (No such file or directory) returned by "
                                            "CertOpenSystemStore: the certificate store " +
                                            certs.Store() + " cannot be read"),
            std::string::npos)
      << qvtest::ReadWholeFile(log);

  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
}

// A stop that arrives while the program is still starting (here during "StartDelay") ends it as
// soon as the start-up is through, with a clean exit.
TEST_F(EndToEndTest, StopDuringStartUpIsHonoured) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("StartDelay", "REG_DWORD", "2");

  const pid_t service = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  // Once the program holds SIGTERM, the stop is sent (it is still waiting for its start delay).
  auto holdsStop = [&] {
    std::ifstream status("/proc/" + std::to_string(service) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  // A loaded machine can take seconds to start a program built with the sanitizers.
  for (int i = 0; i < 3000 && !holdsStop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holdsStop());
  ASSERT_EQ(kill(service, SIGTERM), 0);
  const int status = WaitForExit(service);
  EXPECT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
}
