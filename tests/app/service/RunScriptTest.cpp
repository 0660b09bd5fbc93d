// The README's run command through tools/run-service.sh with the programs of this build and no
// reachable CUPS: on a machine where port 4000 is taken it must pick another port, say which,
// serve on it and show the printer IDs, and Ctrl-C (SIGINT) must end it and its private
// scheduler; on a fresh run directory the README's examples (raw, spool, TLS) must work as
// written, and the captured jobs must be kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
       "QV_RUN_DIR=" + (dir / "run").string(), "CUPS_SERVER=" + (dir / "no-cupsd.sock").string(), "/bin/bash",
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

namespace {

// The commands of the README's code block that follows `intro`, each line cut at its comment and
// at "; ".
std::vector<std::string> ReadmeCommands(const std::string& readme, const std::string& intro) {
  std::vector<std::string> commands;
  const std::size_t at = readme.find(intro);
  if (at == std::string::npos) return commands;
  const std::size_t start = readme.find("```sh\n", at);
  const std::size_t end = readme.find("```\n", start + 6);
  std::istringstream lines(readme.substr(start + 6, end - start - 6));
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find("  #"));
    for (std::size_t cut; (cut = line.find("; ")) != std::string::npos; line.erase(0, cut + 2))
      commands.push_back(line.substr(0, cut));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) commands.push_back(line);
  }
  return commands;
}

}  // namespace

TEST(RunScriptTest, ReadmeExamplesWorkAsWrittenOnAFreshRunDirectory) {
  // The clone's top as the README's commands see it: build/ is this build, run/ the script's.
  const fs::path top = fs::temp_directory_path() / ("qvreadme-" + std::to_string(getpid()));
  fs::remove_all(top);
  fs::create_directories(top);
  fs::create_directory_symlink(QV_BINARY_DIR, top / "build");
  std::ofstream(top / "report.prn", std::ios::binary) << "README example job\n";
  const std::string readme = qvtest::ReadWholeFile(std::string(QV_TEST_SOURCE_DIR) + "/../README.md");
  const unsigned port = looptest::FreeLoopbackPort();
  const std::string portText = std::to_string(port);
  const std::string shellEnv = "cd '" + top.string() + "' && PATH='" + (top / "build/bin").string() +
                               "':\"$PATH\" QV_REGISTRY_DIR='" + (top / "run/store").string() + "' ";

  // The README's limit of the addresses, as written (the address is not on this machine: the
  // service waits for it and listens on 127.0.0.1 meanwhile).
  const std::vector<std::string> bound = ReadmeCommands(readme, "Limit the addresses with \"BoundIPs\"");
  ASSERT_EQ(bound.size(), 1u);
  fs::create_directories(top / "run/store");
  ASSERT_EQ(proctest::Shell(shellEnv + bound[0] + " >/dev/null"), 0) << bound[0];

  const fs::path out = top / "out.txt";
  const pid_t script = proctest::Spawn(
      {"/usr/bin/env", std::string("QV_BUILD_DIR=") + QV_BINARY_DIR, "QV_RUN_NO_BUILD=1",
       "QV_RUN_DIR=" + (top / "run").string(), "CUPS_SERVER=" + (top / "no-cupsd.sock").string(), "/bin/bash",
       std::string(QV_TEST_SOURCE_DIR) + "/../tools/run-service.sh", portText},
      out.string(), false, true);
  ASSERT_GT(script, 0);
  std::string text;
  for (int i = 0; i < 600 && text.find("\tCapture\t") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = qvtest::ReadWholeFile(out);
  }
  ASSERT_NE(text.find("\tCapture\t"), std::string::npos) << text;
  // The banner names the addresses that "BoundIPs" leaves.
  EXPECT_NE(text.find("listening on port " + portText + " on 192.0.2.10, 127.0.0.1, without authentication"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("made a test certificate pair for TLS"), std::string::npos) << text;

  // Every example of the server tool, on the script's port.
  const std::vector<std::string> examples =
      ReadmeCommands(readme, "Send it jobs and queries with the server stand-in");
  ASSERT_GE(examples.size(), 7u);
  int jobs = 0;
  bool tls = false, spool = false;
  for (std::string command : examples) {
    const std::string tool = "build/bin/qvserver ";
    ASSERT_EQ(command.rfind(tool, 0), 0u) << command;
    jobs += command.find(" raw ") != std::string::npos || command.find(" spool ") != std::string::npos;
    tls |= command.find("--tls ") != std::string::npos;
    spool |= command.find(" spool ") != std::string::npos;
    command.insert(tool.size(), "--port " + portText + " ");
    const fs::path said = top / "said.txt";
    EXPECT_EQ(proctest::Shell(shellEnv + command + " > '" + said.string() + "' 2>&1"), 0)
        << command << "\n" << qvtest::ReadWholeFile(said) << qvtest::ReadWholeFile(out);
  }
  EXPECT_TRUE(tls && spool);
  // Each job printed on the script's printer (a spool job once its connection has ended).
  const qvtest::TextPattern printed(R"(Job from 127\.0\.0\.1: printer ID [0-9]+ "Capture", CUPS job [0-9]+, 19 bytes: printed)");
  auto count = [&](const std::string& all) {
    int n = 0;
    for (std::string rest = all; !printed.Search(rest).empty();) {
      const std::string found = printed.Search(rest)[0];
      rest = rest.substr(rest.find(found) + found.size());
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 200 && count(text) < jobs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = qvtest::ReadWholeFile(out);
  }
  EXPECT_EQ(count(text), jobs) << text;

  // Ctrl-C: the captured jobs are kept in the run directory.
  kill(script, SIGINT);
  int status = -1;
  for (int i = 0; i < 400 && waitpid(script, &status, WNOHANG) != script; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qvtest::ReadWholeFile(out);
  int kept = 0;
  if (fs::exists(top / "run/jobs"))
    for (const auto& entry : fs::recursive_directory_iterator(top / "run/jobs"))
      kept += entry.is_regular_file() && qvtest::ReadWholeFile(entry.path()) == "README example job\n";
  EXPECT_EQ(kept, jobs) << qvtest::ReadWholeFile(out);
  fs::remove_all(top);
}
