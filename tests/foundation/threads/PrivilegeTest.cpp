// Switching the calling thread's capabilities by name. Each case runs on a thread of its own, as
// capabilities belong to threads.
#include "foundation/threads/Privilege.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/system/Capabilities.h"
#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace {

template <typename F>
void OnOwnThread(F body) {
  std::thread thread(body);
  thread.join();
}

bool Effective(int capability) {
  platform::CapabilitySets sets;
  int error = 0;
  return platform::GetThreadCapabilities(sets, error) && (sets.effective >> capability) & 1;
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO)); }
  bool Logged(const std::string& text) const {
    const std::vector<std::string> texts = log.Texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return t.find(text) != std::string::npos; });
  }
  qvtest::TempRegistry registry;
  qvtest::LogCapture log{registry};
};

TEST_F(PrivilegeTest, RefusalsAreLoggedWithTheName) {
  OnOwnThread([&] {
    CPrivilege privilege(false);
    EXPECT_FALSE(privilege.Enable(""));
    EXPECT_FALSE(privilege.Enable("SeTcbPrivilege"));
    EXPECT_EQ(privilege.GetLastError(), 1313u);
    // A capability dropped from this thread's permitted set cannot be switched on again.
    const int time = platform::CapabilityFromName("cap_sys_time");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[0].permitted &= ~(1u << time);
    data[0].effective &= ~(1u << time);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
    EXPECT_FALSE(privilege.Enable("CAP_SYS_TIME"));
    EXPECT_EQ(privilege.GetLastError(), 1300u);
  });
  EXPECT_TRUE(Logged("LookupPrivilegeValue(SeTcbPrivilege) failed with error 1313."));
  EXPECT_TRUE(Logged("The process/thread token does not have the privilege 'CAP_SYS_TIME'."));
}

TEST_F(PrivilegeTest, HeldCapabilitySwitchedOffAndOn) {
  const int capability = platform::CapabilityFromName("cap_net_bind_service");
  platform::CapabilitySets sets;
  int error = 0;
  ASSERT_TRUE(platform::GetThreadCapabilities(sets, error));
  if (((sets.permitted >> capability) & 1) == 0) GTEST_SKIP() << "cap_net_bind_service is not held";
  OnOwnThread([&] {
    CPrivilege privilege(true);
    EXPECT_TRUE(privilege.Disable("cap_net_bind_service"));
    EXPECT_FALSE(Effective(capability));
    EXPECT_TRUE(privilege.Enable("cap_net_bind_service"));
    EXPECT_TRUE(Effective(capability));
  });
}

}  // namespace
