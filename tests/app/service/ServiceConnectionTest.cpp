// The running service program: its language module, the first byte of its connections, their
// end, the bytes a server may not send behind a packet, and the capability of a privileged port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "platform/system/Capabilities.h"
#include "support/CapabilityTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

class ServiceConnectionTest : public qvtest::ServiceTest {};

}  // namespace

// Ack0 is 0x80 only in connection-service mode ("ConnMode" bit 0) with "MobileOpt".
TEST_F(ServiceConnectionTest, Ack0CarriesTheMobileFlag) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  struct Case {
    const char* connMode;
    const char* mobileOpt;
    char ack0;
  };
  const Case cases[] = {{"1", "1", '\x80'}, {"0", "1", '\0'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ConnMode ") + c.connMode + ", MobileOpt " + c.mobileOpt);
    SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
    SetValue("ConnMode", "REG_DWORD", c.connMode);
    SetValue("MobileOpt", "REG_DWORD", c.mobileOpt);
    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
    const int fd = qvtest::ConnectLoopback(port, 5);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qvtest::ReceiveAtLeast(fd, 1), std::string(1, c.ack0));
    close(fd);
    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
  }
}

// An HTTP request longer than the probe reads is still answered, and the connection then ends
// in order: the peer reads the whole answer and the end, not a reset.
TEST_F(ServiceConnectionTest, LongHttpRequestEndsWithTheAnswerNotAReset) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::string request = "GET / HTTP/1.0\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const int fd = qvtest::ConnectLoopback(port, 5);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the service answers and closes
  std::string received;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
  const int error = n < 0 ? errno : 0;
  close(fd);
  EXPECT_EQ(n, 0) << std::strerror(error);
  ASSERT_EQ(received.size(), 1u + 213u);
  EXPECT_EQ(received.substr(1, 17), "HTTP/1.0 200 OK\r\n");
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// The language module that "Lang" names, beside the program and of the program's version, is
// chosen as the program starts.
TEST_F(ServiceConnectionTest, LanguageModuleIsSelectedAtStartUp) {
  const std::filesystem::path module = std::filesystem::canonical(qvtest::BinDir()) / "qvn32svcQVTS.lng";
  std::ofstream(module) << "version\t" << QV_VERSION_STRING << "\n57685\tKlient\n";
  SetValue("Lang", "REG_SZ", "QVTS");
  EnableDebugLog();
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvn32svc", "/h"}, log), 1) << qvtest::ReadWholeFile(log);
  std::filesystem::remove(module);
  const std::string text = DebugLog();
  EXPECT_NE(text.find("Language module " + module.string() + " selected"), std::string::npos) << text;
}

// The server waits for each packet's answer before it sends the next: bytes that one receive
// brings behind a packet, the first one or a later one, fail the job with acknowledgement 0 and
// end the connection.
TEST_F(ServiceConnectionTest, BytesBehindAPacketInTheSameReceiveEndTheConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Behind_Capture"));
  ASSERT_TRUE(cups->SetDefault("Behind_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  EnableDebugLog(LOG_ERROR);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  using prototest::Packet;
  struct Case {
    const char* what;
    // Each write is answered before the next is sent.
    std::vector<std::string> writes;
    std::string answers;
  };
  const Case cases[] = {
      {"one byte behind the first packet", {Packet(1, "first") + "x"}, std::string("\0", 1)},
      {"the next packet behind a later one", {Packet(1, "first"), Packet(2, "second") + Packet(0, "last")},
       std::string("\1\0", 2)},
      {"one byte behind the last packet", {Packet(1, "first"), Packet(0, "last") + "x"}, std::string("\1\0", 2)},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = qvtest::ConnectLoopback(port, 10);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qvtest::ReadByte(fd), 0);
    const std::string header = qvtest::CommandHeader("-1", 7, 0, 0);
    ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
    EXPECT_EQ(qvtest::ReadByte(fd), 1);
    std::string answers;
    for (const std::string& write : c.writes) {
      // Each write goes out in one piece, read by the service in one receive.
      ASSERT_EQ(send(fd, write.data(), write.size(), MSG_NOSIGNAL), static_cast<ssize_t>(write.size()));
      answers += static_cast<char>(qvtest::ReadByte(fd));
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(qvtest::ReadByte(fd), -2) << "the service ends the connection";
    close(fd);
    ++failures;
  }
  EXPECT_EQ(CountLogLines("CMD_Send_Data_Compr (GETDATA): packet extra bytes received"), failures) << DebugLog();
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// The service listening on a port below 1024 holds the capability to bind it, but none of its
// threads has it in its effective set once the listener is bound.
TEST_F(ServiceConnectionTest, PrivilegedPortIsBoundWithTheCapabilityOffOtherwise) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!captest::InPermittedSet(platform::kNetBindServiceCapability))
    GTEST_SKIP() << "the test runs without cap_net_bind_service: run it as root";
  const int capability = platform::CapabilityFromName(platform::kNetBindServiceCapability);
  port = looptest::FreePrivilegedLoopbackPort();
  if (port == 0) GTEST_SKIP() << "no port below 1024 that needs the capability is free";
  SetValue("Port", "REG_DWORD", std::to_string(port));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  // Capability sets as the kernel shows them, one hexadecimal mask per line.
  const auto mask = [](const std::string& status, const std::string& field) {
    const std::size_t at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? ~std::uint64_t{0} : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
  };
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/task")) {
    const std::string status = qvtest::ReadWholeFile(task.path() / "status");
    EXPECT_FALSE((mask(status, "CapEff") >> capability) & 1) << task.path();
    EXPECT_TRUE((mask(status, "CapPrm") >> capability) & 1) << task.path();
    ++threads;
  }
  EXPECT_GT(threads, 0);
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// Which ports are privileged is the kernel's setting of the network namespace, not the number
// 1024: where ports below 21050 are privileged, the service started as root binds 21010 with its
// capability, as it binds a port below 1024 elsewhere.
TEST_F(ServiceConnectionTest, PortBelowTheNamespacesFirstUnprivilegedPortIsBound) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  if (!captest::InPermittedSet(platform::kNetBindServiceCapability))
    GTEST_SKIP() << "the test runs without cap_net_bind_service: run it as root";
  if (std::system("unshare -n true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespace for the service: run it as root";
  // The namespace's loopback is up, and only its own processes reach it: the port is the test's alone.
  port = 21010;
  SetValue("Port", "REG_DWORD", std::to_string(port));
  service = Spawn({"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                   "echo 21050 > /proc/sys/net/ipv4/ip_unprivileged_port_start && ip link set lo up && exec \"$@\"",
                   "sh", qvtest::BinDir() + "qvn32svc"},
                  log);
  ASSERT_GT(service, 0);
  const std::string inNamespace = "nsenter --net=/proc/" + std::to_string(service) + "/ns/net ";
  bool answered = false;
  for (int i = 0; i < 200 && !answered && waitpid(service, nullptr, WNOHANG) == 0; ++i) {
    answered = std::system((inNamespace + qvtest::BinDir() + "qvserver --port " + std::to_string(port) +
                            " --timeout 2000 packetsize >/dev/null 2>&1")
                               .c_str()) == 0;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered) << qvtest::ReadWholeFile(log);
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}
