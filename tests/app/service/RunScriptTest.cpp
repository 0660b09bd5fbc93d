// The README's run command on a machine where port 4000 is taken: tools/run-service.sh with the
// programs of this build, no reachable CUPS; it must pick another port, say which, serve on it
// and show the printer IDs, and Ctrl-C (SIGINT) must end it and its private scheduler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace fs = std::filesystem;

TEST(RunScriptTest, TakenPort4000GivesAnotherPortThatIsNamedAndServed) {
  const fs::path dir = fs::temp_directory_path() / ("qvrunscript-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Held here, or by whoever holds it already.
  looptest::PortHolder taken(4000);
  const fs::path out = dir / "out.txt";
  // The script's environment only: the tests after this one in the same process keep theirs.
  const pid_t script = proctest::Spawn(
      {"/usr/bin/env", std::string("QV_BUILD_DIR=") + QV_BINARY_DIR, "QV_RUN_NO_BUILD=1",
       "QV_RUN_STORE=" + (dir / "store").string(), "CUPS_SERVER=" + (dir / "no-cupsd.sock").string(), "/bin/bash",
       std::string(QV_TEST_SOURCE_DIR) + "/../tools/run-service.sh"},
      out.string(), false, true);
  ASSERT_GT(script, 0);

  const qvtest::TextPattern moved("run-service: port 4000 is taken; listening on port ([0-9]+) instead");
  std::string text;
  for (int i = 0; i < 600 && text.find("Capture") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = qvtest::ReadWholeFile(out);
  }
  const std::vector<std::string> match = moved.Search(text);
  ASSERT_EQ(match.size(), 2u) << text;
  const std::string port = match[1];
  EXPECT_NE(port, "4000");
  // The printer IDs are shown once the service answers, and the port named is the one it serves.
  EXPECT_NE(text.find("the printers a print server sees (qvserver --port " + port + " list):"), std::string::npos)
      << text;
  EXPECT_EQ(std::system((qvtest::BinDir() + "qvserver --port " + port + " list > '" + (dir / "list.txt").string() +
                         "' 2>&1")
                            .c_str()),
            0);
  EXPECT_NE(qvtest::ReadWholeFile(dir / "list.txt").find("\tCapture\t"), std::string::npos)
      << qvtest::ReadWholeFile(dir / "list.txt");

  // Ctrl-C: the script stops the service, then its private scheduler.
  kill(script, SIGINT);
  int status = -1;
  for (int i = 0; i < 400 && waitpid(script, &status, WNOHANG) != script; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qvtest::ReadWholeFile(out);
  // Nothing of the run is left listening.
  EXPECT_NE(std::system((qvtest::BinDir() + "qvserver --port " + port + " --timeout 500 packetsize >/dev/null 2>&1")
                            .c_str()),
            0);
  fs::remove_all(dir);
}
