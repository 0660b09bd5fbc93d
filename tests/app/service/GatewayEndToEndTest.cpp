// The service program connected out to a gateway played by the server tool: its settings written
// with the settings tool, the private print system with a capture printer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TlsTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kClientId = "4711";
constexpr const char* kKeyText = "2864434397";  // 0xAABBCCDD
// The login as the gateway tool prints it: both values little-endian.
constexpr const char* kLoginLine = "login 67120000 ddccbbaa (accepted)";

class GatewayEndToEndTest : public qvtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    gatewayPort = looptest::FreeLoopbackPort();
    gatewayOut = dir / "gateway.txt";
      EnableDebugLog();
    SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
    SetValue("ConnMode", "REG_DWORD", "1");
    SetValue("ConnServer", "REG_SZ", "127.0.0.1");
    SetValue("ConnPort", "REG_DWORD", std::to_string(gatewayPort));
    SetValue("ConnUID", "REG_DWORD", kClientId);
    SetValue("ConnAuthKey", "REG_DWORD", kKeyText);
  }
  void TearDown() override {
    if (gateway > 0) {
      kill(gateway, SIGKILL);
      waitpid(gateway, nullptr, 0);
    }
    ServiceTest::TearDown();
  }

  // Starts the gateway tool, which expects this client's login.
  void StartGateway(std::vector<std::string> extra, const std::string& key = kKeyText) {
    std::vector<std::string> args{qvtest::BinDir() + "qvserver", "--timeout", "30000", "gateway", "--listen",
                                  std::to_string(gatewayPort), "--uid", kClientId, "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    gateway = Spawn(args, gatewayOut);
    ASSERT_GT(gateway, 0);
    // Listening before the client connects, so that its first attempt already meets it.
    for (int i = 0; i < 1000 && GatewayOutput().find("listening") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Waits for the gateway tool to end; its exit code, or -1.
  int WaitForGateway(int maxMs = 30000) {
    const int status = WaitForExit(gateway, maxMs);
    if (status != -1) gateway = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string GatewayOutput() const { return qvtest::ReadWholeFile(gatewayOut); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  fs::path WriteJob(const std::string& name, size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) ^ (i >> 7));
    data[0] = 'Q';  // neither PDF nor PostScript
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << data;
    return file;
  }
  // The capture files of `printer`, waited for until `count` are there.
  std::vector<std::string> Captured(qvtest::PrivateCups* cups, const std::string& printer, size_t count) {
    std::vector<std::string> found;
    for (int i = 0; i < 600 && found.size() < count; ++i) {
      found.clear();
      for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
        if (entry.path().filename().string().rfind(printer + "-", 0) == 0)
          found.push_back(qvtest::ReadWholeFile(entry.path()));
      if (found.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  unsigned gatewayPort = 0;
  pid_t gateway = -1;
  fs::path gatewayOut;
};

// A job inside TLS through the gateway, while a direct job arrives on "Port"; the client logs in
// again after the job's connection, and its key is in no log line.
TEST_F(GatewayEndToEndTest, JobsThroughTheGatewayAndDirectlyAndTheClientLogsInAgain) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("GW_Capture"));
  ASSERT_TRUE(cups->SetDefault("GW_Capture"));
  SetValue("CertName", "REG_SZ", tlstest::CertFixture::kClientName);
  tlstest::CertFixture certs;
  certs.AddClient("client.pem");
  certs.TrustCa();
  const fs::path viaGateway = WriteJob("gateway.prn", 150000, 1);
  const fs::path direct = WriteJob("direct.prn", 90000, 2);

  StartGateway({"--connections", "2", "--hold", "1", "--tls", certs.ServerFile("ca.pem"), certs.ServerFile("cert.pem"),
                certs.ServerFile("key.pem"), "--printer", "-1", "raw", viaGateway.string(), "--packet", "20000"});
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "raw", direct.string()}, log), 0)
      << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WaitForGateway(), 0) << GatewayOutput();

  const std::string out = GatewayOutput();
  EXPECT_EQ(Count(out, kLoginLine), 2u) << out;
  EXPECT_EQ(Count(out, "ack0 0x00"), 2u) << out;
  EXPECT_NE(out.find("sent 150000 bytes with command 13"), std::string::npos) << out;
  std::vector<std::string> captured = Captured(cups, "GW_Capture", 2);
  ASSERT_EQ(captured.size(), 2u);
  const std::string a = qvtest::ReadWholeFile(viaGateway), b = qvtest::ReadWholeFile(direct);
  EXPECT_TRUE((captured[0] == a && captured[1] == b) || (captured[0] == b && captured[1] == a));

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string debugLog = DebugLog();
  EXPECT_NE(debugLog.find("QVConnect requested: Server 127.0.0.1:" + std::to_string(gatewayPort) + ", ID: 4711:****"),
            std::string::npos);
  for (const std::string& secret : {std::string(kKeyText), std::string("aabbccdd"), std::string("AABBCCDD")}) {
    EXPECT_EQ(debugLog.find(secret), std::string::npos) << secret;
    EXPECT_EQ(qvtest::ReadWholeFile(log).find(secret), std::string::npos) << secret;
  }
}

// "ConnKeepAlive" 2 and a gateway that does not answer the probe: the connection is replaced
// within seconds.
TEST_F(GatewayEndToEndTest, ASilentGatewayIsReplacedWithinSeconds) {
  QV_REQUIRE_PRIVATE_CUPS(cups);  // the service starts only with a print system
  SetValue("ConnKeepAlive", "REG_DWORD", "2");
  StartGateway({"--connections", "2", "--hold", "8", "--no-ayt"});
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WaitForGateway(), 0) << GatewayOutput();
  const std::string out = GatewayOutput();
  EXPECT_EQ(Count(out, kLoginLine), 2u) << out;
  EXPECT_GE(Count(out, "probe"), 1u) << out;
  EXPECT_NE(out.find("closed by the client"), std::string::npos) << out;
  EXPECT_NE(DebugLog().find("GATEWAY_AYT_ACK not received"), std::string::npos);
}

// A gateway that takes each connection and closes it, at once or after it has accepted the login,
// is tried three times a round and a round every "ConnWait" seconds, not again at once.
TEST_F(GatewayEndToEndTest, AGatewayThatClosesEveryConnectionIsTriedInRounds) {
  QV_REQUIRE_PRIVATE_CUPS(cups);  // the service starts only with a print system
  SetValue("ConnWait", "REG_DWORD", "3");
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "after the login" : "at once");
    // The gateway: counts the connections it takes and closes each one.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(gatewayPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> connects{0};
    std::atomic<long long> firstMs{0};
    const auto started = std::chrono::steady_clock::now();
    std::thread gatewayThread([&] {
      for (pollfd pfd{listener, POLLIN, 0}; !stop;) {
        if (poll(&pfd, 1, 50) <= 0) continue;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (connects++ == 0)
          firstMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (login) {
          timeval timeout{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
          char bytes[8];
          qvtest::ReceiveAtLeast(fd, sizeof bytes);
          const char accepted = 0x01;
          send(fd, &accepted, 1, MSG_NOSIGNAL);
          qvtest::ReadByte(fd);  // the client's Ack0
        }
        close(fd);
      }
    });
    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
    // Five seconds from the first connect: a round of three connects, one after the other, and
    // the next round three to four seconds after the first.
    for (int i = 0; i < 400 && connects == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto window = std::chrono::milliseconds(firstMs.load() + 5000);
    while (std::chrono::steady_clock::now() - started < window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int counted = connects;
    stop = true;
    gatewayThread.join();
    close(listener);
    EXPECT_GE(counted, 3);
    EXPECT_LE(counted, 6);
    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(DebugLog().find("ended the connection (DataS"), std::string::npos);
  }
}

// A gateway that refuses the login gets acknowledgement 0, and the program ends with exit code 10.
TEST_F(GatewayEndToEndTest, ARefusedLoginEndsTheProgram) {
  QV_REQUIRE_PRIVATE_CUPS(cups);  // the service starts only with a print system
  StartGateway({}, "1");
  service = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const int status = WaitForExit(service, 20000);
  ASSERT_NE(status, -1) << qvtest::ReadWholeFile(log);
  service = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_NE(said.find("qvn32svc: The gateway 127.0.0.1:" + std::to_string(gatewayPort) +
                      " refused the login of client ID " + kClientId + " (\"ConnUID\" and \"ConnAuthKey\"); the "
                      "program ends."),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("ACK0"), std::string::npos) << said;
  EXPECT_EQ(WaitForGateway(), 0) << GatewayOutput();
  const std::string out = GatewayOutput();
  EXPECT_NE(out.find("(wrong ID or key)"), std::string::npos) << out;
  EXPECT_NE(out.find("answer 0x00"), std::string::npos) << out;
  EXPECT_NE(out.find("ack0 0x00"), std::string::npos) << out;
  EXPECT_NE(DebugLog().find("GetReceivedData: QVConnSvc sent wrong ACK0"), std::string::npos);
}

// A gateway that refuses the connection (nothing listens at its port): each attempt names the
// gateway's address and port and the system's error with its meaning, not a Winsock number; the
// service keeps listening on "Port" meanwhile.
TEST_F(GatewayEndToEndTest, AGatewayThatRefusesTheConnectionIsNamedWithTheSystemsError) {
  QV_REQUIRE_PRIVATE_CUPS(cups);  // the service starts only with a print system
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::string problem = "qvn32svc: Cannot connect to the gateway 127.0.0.1:" + std::to_string(gatewayPort) +
                              ": error 111 (Connection refused): attempt ";
  // A round: three attempts at the next checks, one a second; a line each, not two.
  for (int i = 0; i < 200 && Count(qvtest::ReadWholeFile(log), problem) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_EQ(Count(said, problem), 3u) << said;
  EXPECT_NE(said.find(problem + "2 of 3, the next follows\n"), std::string::npos) << said;
  EXPECT_NE(said.find(problem + "3 of 3; the next round in 300 seconds (\"ConnWait\")\n"), std::string::npos) << said;
  // The engine's words stay in the debug log.
  for (const char* internal : {"10061", "DataS", "CSvc", "OnConnect"})
    EXPECT_EQ(said.find(internal), std::string::npos) << internal << "\n" << said;
  EXPECT_NE(DebugLog().find("Error in OnConnect: 10061, retrying... (DataS"), std::string::npos);
}

// Connection-service mode without a server fails the start-up.
TEST_F(GatewayEndToEndTest, AGatewayWithoutAServerFailsTheStartUp) {
  QV_REQUIRE_PRIVATE_CUPS(cups);  // the service starts only with a print system
  SetValue("ConnServer", "REG_SZ", "");
  service = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  const int status = WaitForExit(service, 20000);
  ASSERT_NE(status, -1) << qvtest::ReadWholeFile(log);
  service = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  // The setting at fault is named, and no listener is blamed.
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_NE(said.find("qvn32svc: Invalid Connection Mode Configuration! \"ConnMode\" 1 connects to a gateway, but "
                      "\"ConnServer\" names none"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("qvn32svc: Start-up failed: the gateway connection could not be started"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("no listener"), std::string::npos) << said;
}

}  // namespace
