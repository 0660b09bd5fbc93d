#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/print/SchedulerLimits.h"

namespace fs = std::filesystem;

// The scheduler's client limit as its configuration file gives it: the last "MaxClients" line,
// CUPS's default without one, nothing at all when the file cannot be read.
TEST(SchedulerLimitsTest, MaxClientsFromTheConfigurationFile) {
  const fs::path dir = fs::temp_directory_path() / ("qvlimits-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* text;
    int maxClients;
  };
  const Case cases[] = {
      {"set", "LogLevel warn\nMaxClients 40\nListen /tmp/x.sock\n", 40},
      {"indented, set twice", "  MaxClients 300\nMaxClients\t60\n", 60},
      {"commented out", "#MaxClients 10\n# MaxClients 10\n", 100},
      {"not set", "Listen localhost:631\n", 100},
      {"no number", "MaxClients many\n", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "cupsd.conf";
    std::ofstream(file) << c.text;
    EXPECT_EQ(platform::ReadSchedulerMaxClients(file.string()), c.maxClients);
  }
  EXPECT_EQ(platform::ReadSchedulerMaxClients((dir / "missing.conf").string()), 0);
  fs::remove_all(dir);
}
