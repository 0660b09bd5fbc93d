// What the service program tells systemd about itself: running once its listeners are up, with
// the status line `systemctl status` shows (what it listens on, how many printers it has),
// stopping when the stop control (SIGTERM) arrives, and nothing when its start-up fails.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

using namespace qvtest;

namespace {

// The service started with NOTIFY_SOCKET naming a datagram socket of the test.
class ServiceStatusTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    notifyPath = dir / "notify";
    notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(notifyPath.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, notifyPath.c_str());
    ASSERT_EQ(bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    if (notify >= 0) close(notify);
    ServiceTest::TearDown();
  }
  pid_t SpawnService() {
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    const pid_t pid = Spawn({BinDir() + "qvn32svc"}, log);
    unsetenv("NOTIFY_SOCKET");
    return pid;
  }
  // The next notice the service sends within `ms`; empty when none comes.
  std::string NextNotice(int ms) {
    pollfd waiting{notify, POLLIN, 0};
    if (poll(&waiting, 1, ms) != 1) return std::string();
    char text[256];
    const ssize_t n = recv(notify, text, sizeof text, 0);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
  }

  fs::path notifyPath;
  int notify = -1;
};

}  // namespace

TEST_F(ServiceStatusTest, RunningOnceListeningStoppingOnTheStopControl) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Status_One"));
  ASSERT_TRUE(cups->AddPrinter("Status_Two"));
  service = SpawnService();
  ASSERT_GT(service, 0);
  // A loaded machine can take long to start a program built with the sanitizers.
  EXPECT_EQ(NextNotice(60000), "READY=1\nSTATUS=Listening on port " + std::to_string(port) + " on 127.0.0.1; 2 printers")
      << ReadWholeFile(log);
  EXPECT_EQ(Query("packetsize"), 0) << "running, but not listening: " << ReadWholeFile(QueryOutput());
  ASSERT_EQ(kill(service, SIGTERM), 0);
  EXPECT_EQ(NextNotice(15000), "STOPPING=1\nSTATUS=Stopping") << ReadWholeFile(log);
  const int status = WaitForExit(service);
  service = -1;
  ASSERT_TRUE(WIFEXITED(status)) << ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadWholeFile(log);
}

TEST_F(ServiceStatusTest, FailedStartUpNeverReportsRunning) {
  std::ofstream(dir / "store/machine.db", std::ios::trunc) << std::string(5000, 'x');
  service = SpawnService();
  ASSERT_GT(service, 0);
  const int status = WaitForExit(service, 60000);
  service = -1;
  ASSERT_TRUE(WIFEXITED(status)) << ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 9) << ReadWholeFile(log);
  EXPECT_EQ(NextNotice(0), "");
}
