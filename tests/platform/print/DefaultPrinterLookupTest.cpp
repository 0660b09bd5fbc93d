#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/print/CupsSpooler.h"
#include "support/PrivateCupsTestSupport.h"

namespace platform {
namespace {

// The server's default is asked for by its name alone unless the user may have chosen one: an
// environment variable or a "Default" line in either spelling makes the user's choice win, while
// an lpoptions file with options only leaves the server's default.
TEST(DefaultPrinterLookupTest, TheUsersChoiceWinsOverTheServersDefault) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Look_Server"));
  ASSERT_TRUE(cups->AddPrinter("Look_User"));
  ASSERT_TRUE(cups->SetDefault("Look_Server"));
  const std::string lpoptions = std::string(getenv("CUPS_SERVERROOT")) + "/lpoptions";
  struct Case {
    const char* lpdest;
    const char* lpoptionsText;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "Look_Server"},
      {"Look_User", nullptr, "Look_User"},
      {nullptr, "  default Look_User\n", "Look_User"},
      {nullptr, "Dest Look_User media=A4\n", "Look_Server"},
      {nullptr, "Defaults Look_User\n", "Look_Server"},
  };
  CupsSpooler spooler;
  for (const Case& c : cases) {
    if (c.lpdest != nullptr) setenv("LPDEST", c.lpdest, 1);
    if (c.lpoptionsText != nullptr) std::ofstream(lpoptions) << c.lpoptionsText;
    EXPECT_EQ(spooler.GetDefaultPrinter(), c.expected)
        << "LPDEST " << (c.lpdest ? c.lpdest : "unset") << ", lpoptions " << (c.lpoptionsText ? c.lpoptionsText : "none");
    unsetenv("LPDEST");
    std::remove(lpoptions.c_str());
  }
  ASSERT_TRUE(cups->SetDefault("Look_User"));
  EXPECT_EQ(spooler.GetDefaultPrinter(), "Look_User") << "a new server default is seen at once";
}

}  // namespace
}  // namespace platform
