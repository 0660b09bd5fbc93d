// Switching one capability of the calling thread by name. Each case runs on a thread of its own,
// as capabilities belong to threads: what a case takes away from its thread stays there.
#include "foundation/threads/Privilege.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "support/CapabilityTestSupport.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO)); }
  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
};

}  // namespace

// Each case on a thread of its own: optionally cap_net_bind_service taken out of the thread's
// permitted set first, then one switch; its result, the error it keeps and the line it logs.
TEST_F(PrivilegeTest, RefusalsKeepTheirErrorAndLogTheName) {
  struct Case {
    const char* what;
    const char* name;
    bool dropPermitted;
    bool enable;
    bool result;
    UINT error;
    const char* line;  // logged, or empty: nothing
  } const cases[] = {
      {"no name", "", false, true, false, 77, ""},
      {"a Windows privilege", "SeTcbPrivilege", false, true, false, 1313,
       "LookupPrivilegeValue(SeTcbPrivilege) failed with error 1313."},
      {"enable, not held", "CAP_NET_BIND_SERVICE", true, true, false, 1300,
       "The process/thread token does not have the privilege 'CAP_NET_BIND_SERVICE'."},
      {"disable, not held: off already", "cap_net_bind_service", true, false, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = log.Texts().size();
    std::thread([&] {
      if (c.dropPermitted) captest::DropFromThread("cap_net_bind_service");
      CPrivilege privilege(true);
      privilege.SetLastError(77);  // an empty name changes nothing, not even the error kept
      EXPECT_EQ(privilege.Set(c.name, c.enable), c.result);
      EXPECT_EQ(privilege.GetLastError(), c.error);
      EXPECT_FALSE(c.dropPermitted && captest::InEffectiveSet("cap_net_bind_service"));
    }).join();
    const std::vector<std::string> texts = log.Texts();
    const std::vector<std::string> added(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end());
    if (*c.line) {
      const std::string expected = std::string("Privilege: [ERROR] ") + c.line;
      EXPECT_EQ(std::count(added.begin(), added.end(), expected), 1) << expected;
    } else {
      EXPECT_TRUE(added.empty()) << added.front();
    }
  }
}

// Disabling, then enabling again, changes the effective set alone: the capability stays held.
TEST_F(PrivilegeTest, HeldCapabilityStaysPermittedWhileOff) {
  if (!captest::InPermittedSet("cap_net_bind_service")) GTEST_SKIP() << "cap_net_bind_service is not held";
  std::thread([] {
    CPrivilege privilege(false);
    ASSERT_TRUE(privilege.Disable("cap_net_bind_service"));
    EXPECT_FALSE(captest::InEffectiveSet("cap_net_bind_service"));
    EXPECT_TRUE(captest::InPermittedSet("cap_net_bind_service"));
    // Off twice is still off.
    EXPECT_TRUE(privilege.Disable("cap_net_bind_service"));
    ASSERT_TRUE(privilege.Enable("cap_net_bind_service"));
    EXPECT_TRUE(captest::InEffectiveSet("cap_net_bind_service"));
  }).join();
  // The test's own thread is untouched.
  EXPECT_TRUE(captest::InEffectiveSet("cap_net_bind_service"));
}
