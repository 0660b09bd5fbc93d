/*
 * Tests how the service's command-line helper splits argv into switches with values and ignored
 * words, looks switches up by name, and masks secrets. Parsing and lookup go through a
 * `CCmdLineHelper` instance. Masking for the log and rewriting argv are static calls. The helper
 * must parse argv before `HideSecrets` rewrites it, or it would read the masked text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/service/CmdLineHelper.h"

namespace {

// Takes the words by value because argv points into this local copy's strings, which stay valid
// only until the function returns.
CCmdLineHelper Parse(std::vector<std::string> args) {
  // No case expects "qvn32svc" among the ignored words, so the parser skips argv[0].
  args.insert(args.begin(), "qvn32svc");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CCmdLineHelper helper;
  helper.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  return helper;
}

}  // namespace

TEST(CmdLineTest, SwitchesAndValuesAsTheParserHandsThemOver) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> switches;
    std::vector<std::string> ignored;  // words that are neither switches nor values
  };
  const Case cases[] = {
      {{"/GUI", "10.0.0.5"}, {{"GUI", "10.0.0.5"}}, {}},
      {{"/GUI"}, {{"GUI", ""}}, {}},
      {{"-install", "/USER:Admin", "/PASSWORD", "pw"}, {{"install", ""}, {"USER:", "Admin"}, {"PASSWORD", "pw"}}, {}},
      {{"/p:4001"}, {{"p:", "4001"}}, {}},
      {{"/GUI", "/q", "10.0.0.5"}, {{"GUI", ""}, {"q", "10.0.0.5"}}, {}},
      {{"stray", "/config", "x", "y"}, {{"config", "x"}}, {"stray", "y"}},
      {{"/p", "4001", "/e1", "/e0"}, {{"p", "4001"}, {"e1", ""}, {"e0", ""}}, {}},
      {{"install"}, {}, {"install"}},
  };
  for (const auto& c : cases) {
    CCmdLineHelper helper = Parse(c.args);
    EXPECT_EQ(helper.GetIgnoredWords(), c.ignored) << c.args[0];
    ASSERT_EQ(helper.GetSwitchCount(), c.switches.size()) << c.args[0];
    for (std::size_t i = 0; i < c.switches.size(); ++i) {
      EXPECT_EQ(helper.GetSwitch(i).name, c.switches[i].first);
      EXPECT_EQ(helper.GetSwitch(i).value, c.switches[i].second);
    }
  }
}

TEST(CmdLineTest, LookupIgnoresCaseAndTellsAbsentFromEmpty) {
  CCmdLineHelper helper = Parse({"/Install", "/USER:Bob", "/q"});
  ASSERT_NE(helper.GetSwitchValue("install"), nullptr);
  EXPECT_EQ(*helper.GetSwitchValue("install"), "");
  EXPECT_EQ(*helper.GetSwitchValue("user:"), "Bob");
  // The name kept from "/USER:Bob" includes the colon, so "user" does not match it.
  EXPECT_EQ(helper.GetSwitchValue("user"), nullptr);
  EXPECT_EQ(helper.GetSwitchValue("uninstall"), nullptr);
}

TEST(CmdLineTest, SecretsAreMaskedInTheLogAndTheProcessList) {
  CmdLineSwitch password{"password", ""};
  CmdLineSwitch cs{"cs", ""};
  CmdLineSwitch other{"GUI", ""};
  // The same six-letter secret gets four stars here but six in argv below.
  EXPECT_EQ(CCmdLineHelper::MaskForLog("s3cret", &password), "****");
  // Only the text between the first colon and '@' is masked.
  EXPECT_EQ(CCmdLineHelper::MaskForLog("17:987654@gw.example:4001", &cs), "17:****@gw.example:4001");
  EXPECT_EQ(CCmdLineHelper::MaskForLog("10.0.0.1", &other), "10.0.0.1");

  std::vector<std::string> args{"qvn32svc", "/install", "/password", "s3cret", "/cs", "17:987654@gw"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  CCmdLineHelper helper;
  helper.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  CCmdLineHelper::HideSecrets(static_cast<int>(argv.size()), argv.data());
  // Lookup still returns the real value because parsing came first.
  EXPECT_EQ(*helper.GetSwitchValue("password"), "s3cret");  // parsed before hiding
  EXPECT_STREQ(argv[3], "******");
  EXPECT_STREQ(argv[5], "17:****@gw");

  // The same secrets written after a colon.
  EXPECT_EQ(CCmdLineHelper::MaskSwitchForLog("PASSWORD:s3cret"), "PASSWORD:******");
  EXPECT_EQ(CCmdLineHelper::MaskSwitchForLog("cs:17:987654@gw"), "cs:17:****@gw");
  EXPECT_EQ(CCmdLineHelper::MaskSwitchForLog("user:bob"), "user:bob");
  std::vector<std::string> colonArgs{"qvn32svc", "/install", "-password:s3cret", "/cs:17:987654@gw"};
  std::vector<char*> colonArgv;
  for (auto& a : colonArgs) colonArgv.push_back(a.data());
  CCmdLineHelper::HideSecrets(static_cast<int>(colonArgv.size()), colonArgv.data());
  EXPECT_STREQ(colonArgv[2], "-password:******");
  EXPECT_STREQ(colonArgv[3], "/cs:17:****@gw");
}
