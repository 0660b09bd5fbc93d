#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChannelHostTestSupport.h"

namespace {

class ExportedSymbolsTest : public qvtest::ChannelHostTest {
 protected:
  // The dynamic symbols of libQVClnt.so as `nm -D` with `option` lists them, each as its last
  // column (the name, with its version where it has one).
  std::vector<std::string> DynamicSymbols(const std::string& option) {
    std::vector<std::string> names;
    const std::filesystem::path output = dir / "nm.txt";
    EXPECT_EQ(RunAndWait({"/usr/bin/nm", "-D", option, LibraryPath()}, output), 0) << qvtest::ReadWholeFile(output);
    std::istringstream lines(qvtest::ReadWholeFile(output));
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t last = line.find_last_of(' ');
      names.push_back(last == std::string::npos ? line : line.substr(last + 1));
    }
    return names;
  }
};

// The library shows a host its seventeen entries and nothing else: not the client's classes, not
// the toolkit's templates it instantiates. What it takes from the toolkit's shared libraries is
// bound to their version 6, so a host that loads another version of the toolkit keeps its own.
TEST_F(ExportedSymbolsTest, OnlyTheEntriesAreVisible) {
  const std::vector<std::string> defined = DynamicSymbols("--defined-only");
  std::set<std::string> names;
  for (const std::string& name : defined) names.insert(name.substr(0, name.find('@')));
  EXPECT_EQ(names, (std::set<std::string>{"InitializeDLL", "OpenDLL", "SendDLL", "ReceiveDLL", "CloseDLL",
                                          "GetVersionDLL", "FinalizeDLL", "CleanDLL", "FilterMsgDLL", "QVCSetupW",
                                          "QVCSetup", "OpenDLLEx", "SendDLLEx", "ReceiveDLLEx", "CloseDLLEx",
                                          "GetLastErrorDLL", "GetReplyEventDLL"}));
  int toolkit = 0;
  for (const std::string& name : DynamicSymbols("--undefined-only")) {
    if (name.find("@Qt_") == std::string::npos && name.find("_Z") == 0 && name.find("Q") != std::string::npos &&
        name.find("@") == std::string::npos) {
      ADD_FAILURE() << "unversioned: " << name;
    }
    if (name.find("@Qt_6") != std::string::npos) ++toolkit;
    EXPECT_EQ(name.find("@Qt_5"), std::string::npos) << name;
  }
  EXPECT_GT(toolkit, 0);
}

}  // namespace
