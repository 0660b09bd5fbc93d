// The running service program: its language module, the first byte of its connections and
// their end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/PrivateCupsTestSupport.h"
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
