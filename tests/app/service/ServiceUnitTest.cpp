// The service program under the restrictions of the unit that /install writes, applied as systemd
// applies them (tests/support/UnitSandbox.cpp): its address families and its view of /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/service/ServiceInstaller.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

class ServiceUnitTest : public qvtest::ServiceTest {
 protected:
  // The unit as /install writes it, into a private unit directory, with stand-ins for systemctl
  // and the account tool; its path.
  std::string InstallUnit() {
    const auto units = dir / "units";
    fs::create_directories(units);
    setenv("QV_SYSTEMD_UNIT_DIR", units.c_str(), 1);
    setenv("QV_SYSTEMCTL", "/bin/true", 1);
    setenv("QV_USERADD", "/bin/true", 1);
    const int code = RunAndWait({qvtest::BinDir() + "qvn32svc", "/install", "/q"}, dir / "install.txt");
    for (const char* name : {"QV_SYSTEMD_UNIT_DIR", "QV_SYSTEMCTL", "QV_USERADD"}) unsetenv(name);
    EXPECT_EQ(code, EXIT_SVC_SUCCESS) << ReadWholeFile(dir / "install.txt");
    return (units / (std::string(SERVICE_NAME) + ".service")).string();
  }
};

}  // namespace

// Without netlink sockets and without /proc/net, the service still finds that the peer on
// 127.0.0.1 is root: /config /rr has it reload its printers.
TEST_F(ServiceUnitTest, RootOnThisMachineConfiguresTheServiceUnderTheUnitsRestrictions) {
  if (geteuid() != 0) GTEST_SKIP() << "the unit's restrictions are applied with root's rights";
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Unit_Reload"));
  const std::string unit = InstallUnit();
  SetValue("WatchPrinters", "REG_DWORD", "0");
  EnableDebugLog(4);
  ASSERT_TRUE(StartService({qvtest::BinDir() + "qvunitsandbox", unit, "--"})) << ReadWholeFile(log);

  const auto output = dir / "reload.txt";
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvn32svc", "/config", "/rr", "/q"}, output), 0)
      << ReadWholeFile(output) << "\n" << ReadWholeFile(log);
  EXPECT_EQ(DebugLog().find("Remote configuration from"), std::string::npos) << DebugLog();
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadWholeFile(log);
}
