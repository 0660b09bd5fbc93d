// A listener on a privileged port (below the kernel's first unprivileged port, 1024 unless
// changed) in a program that keeps the capability to bind it out of its effective set (as the
// service program does from its start): the listener switches it on for its bind alone. Each case
// runs on a thread of its own, as capabilities (and the network namespaces of the last case)
// belong to threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "foundation/threads/Privilege.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/transport/RecSocket.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/Capabilities.h"
#include "support/CapabilityTestSupport.h"
#include "support/LogCaptureTestSupport.h"
#include "support/LoopTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

constexpr const char* kCapability = platform::kNetBindServiceCapability;

class ListenerPrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!captest::InPermittedSet(kCapability)) GTEST_SKIP() << "the test runs without " << kCapability << ": run it as root";
    port = looptest::FreePrivilegedLoopbackPort();
    if (port == 0) GTEST_SKIP() << "no port below 1024 that needs the capability is free";
    ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  }
  // Lines of the log that end with `text`.
  size_t CountLogged(const std::string& text) const {
    const std::vector<std::string> texts = log.Texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& line) {
      return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }));
  }

  DWORD port = 0;
  CClientContext env;
  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
};

}  // namespace

// Held but off, as the service program keeps it: a socket of its own cannot bind the port, the
// listener can, and the capability is off again afterwards.
TEST_F(ListenerPrivilegeTest, CapabilityIsOnForTheListenersBindAlone) {
  std::thread([&] {
    ASSERT_TRUE(CPrivilege(true).Disable(kCapability));
    platform::AsyncSocket plain;
    EXPECT_FALSE(plain.Create(port, "127.0.0.1"));
    EXPECT_EQ(platform::WSAGetLastError(), WSAEACCES);

    CRecSocket listener(env, "127.0.0.1");
    EXPECT_EQ(listener.StartListener(port), 0);
    EXPECT_TRUE(listener.IsListening());
    EXPECT_FALSE(captest::InEffectiveSet(kCapability));
    EXPECT_TRUE(captest::InPermittedSet(kCapability));
    platform::AsyncSocket server;
    server.SetBlocking(2000);
    EXPECT_TRUE(server.Connect("127.0.0.1", port));
  }).join();
}

// Not held at all: the bind is refused and the listener says why; a quiet retry does not repeat it.
TEST_F(ListenerPrivilegeTest, ProgramWithoutTheCapabilityCannotListen) {
  std::thread([&] {
    captest::DropFromThread(kCapability);
    CRecSocket listener(env, "127.0.0.1");
    EXPECT_EQ(listener.StartListener(port), WSAEACCES);
    EXPECT_FALSE(listener.IsListening());
    EXPECT_EQ(listener.StartListener(port, false), WSAEACCES);
  }).join();
  EXPECT_EQ(CountLogged("The process/thread token does not have the privilege 'cap_net_bind_service'."), 1u);
  EXPECT_EQ(CountLogged("Failed to create socket for IP '127.0.0.1':" + std::to_string(port)), 1u);
  // The system's own error and its meaning, not a Winsock number.
  EXPECT_EQ(CountLogged("Error 13 (Permission denied)"), 1u);
}

// The kernel's setting decides which ports are privileged, not the number 1024: in a network
// namespace whose first unprivileged port is 21050, port 21010 needs the capability (which the
// listener switches on), and where every port is free to bind, port 515 needs none (and the
// listener does not ask for it).
TEST_F(ListenerPrivilegeTest, KernelsFirstUnprivilegedPortDecidesWhetherTheCapabilityIsNeeded) {
  struct Case {
    const char* what;
    unsigned firstUnprivileged;
    DWORD port;
    bool held;  // the capability stays permitted (off); else it is dropped from the thread
  } const cases[] = {
      {"a port above 1024 below the namespace's start", 21050, 21010, true},
      {"a port below 1024 where every port is free", 0, 515, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool isolated = false;
    std::thread([&] {
      isolated = captest::EnterPrivateNetwork(c.firstUnprivileged);
      if (!isolated) return;
      if (c.held) {
        ASSERT_TRUE(CPrivilege(true).Disable(kCapability));
        platform::AsyncSocket plain;
        EXPECT_FALSE(plain.Create(c.port));
        EXPECT_EQ(platform::WSAGetLastError(), WSAEACCES);
      } else {
        captest::DropFromThread(kCapability);
      }
      CRecSocket listener(env);
      EXPECT_EQ(listener.StartListener(c.port), 0);
      EXPECT_TRUE(listener.IsListening());
      EXPECT_FALSE(captest::InEffectiveSet(kCapability));
    }).join();
    if (!isolated) GTEST_SKIP() << "no network namespace of its own for the test: run it as root";
  }
  // Neither case asked for a capability the thread did not hold.
  EXPECT_EQ(CountLogged("The process/thread token does not have the privilege 'cap_net_bind_service'."), 0u);
}
