// The README's run command through tools/run-service.sh with the programs of this build and no
// reachable CUPS: on a machine where port 4000 is taken it must pick another port, say which,
// serve on it and show the printer IDs, and Ctrl-C (SIGINT) or the hang-up of its terminal must
// end it and its private scheduler; on a fresh run directory the README's examples (raw, spool, TLS,
// and /config /rr through the line the script prints) must work as written, and the captured jobs
// must be kept.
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

namespace {

// Starts tools/run-service.sh with the programs of this build, the run directory `run` and no
// reachable CUPS (it starts its private scheduler), with `args`; its output goes to `out`. The
// script's environment only: the tests after this one in the same process keep theirs. With
// `ownSession` it runs in a session of its own, as in a terminal's.
pid_t StartScript(const fs::path& run, const fs::path& out, std::vector<std::string> args, bool ownSession = false) {
  std::vector<std::string> command{"/usr/bin/env", std::string("QV_BUILD_DIR=") + QV_BINARY_DIR, "QV_RUN_NO_BUILD=1",
                                   "QV_RUN_DIR=" + run.string(),
                                   "CUPS_SERVER=" + (run.parent_path() / "no-cupsd.sock").string(), "/bin/bash",
                                   std::string(QV_TEST_SOURCE_DIR) + "/../tools/run-service.sh"};
  command.insert(command.end(), args.begin(), args.end());
  if (ownSession) command.insert(command.begin(), "/usr/bin/setsid");
  return proctest::Spawn(command, out.string(), false, true);
}

// The script's output once it holds `text` (or after two minutes: a busy machine starts the
// scheduler and the service slowly).
std::string WaitForOutput(const fs::path& out, const std::string& text) {
  std::string said;
  for (int i = 0; i < 2400 && said.find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    said = qvtest::ReadWholeFile(out);
  }
  return said;
}

// The script's wait status once it has ended (-1 when it has not within 20 s).
int WaitForScript(pid_t script) {
  int status = -1;
  for (int i = 0; i < 400 && waitpid(script, &status, WNOHANG) != script; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return status;
}

}  // namespace

TEST(RunScriptTest, TakenPort4000GivesAnotherPortThatIsNamedAndServed) {
  const fs::path dir = fs::temp_directory_path() / ("qvrunscript-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Held here, or by whoever holds it already.
  looptest::PortHolder taken(4000);
  const fs::path out = dir / "out.txt";
  const pid_t script = StartScript(dir / "run", out, {});
  ASSERT_GT(script, 0);

  const qvtest::TextPattern moved("run-service: port 4000 is taken; listening on port ([0-9]+) instead");
  const std::string text = WaitForOutput(out, "Capture");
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
  const int status = WaitForScript(script);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qvtest::ReadWholeFile(out);
  // Nothing of the run is left listening.
  EXPECT_NE(std::system((qvtest::BinDir() + "qvserver --port " + port + " --timeout 500 packetsize >/dev/null 2>&1")
                            .c_str()),
            0);
  fs::remove_all(dir);
}

// Closing the script's terminal hangs up its whole process group: the service ignores a hang-up
// of its own, so the script stops it, and nothing of the run is left listening or running.
TEST(RunScriptTest, HangUpOfTheTerminalEndsTheServiceWithTheScript) {
  const fs::path dir = fs::temp_directory_path() / ("qvrunhup-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const unsigned port = looptest::FreeLoopbackPort();
  const fs::path out = dir / "out.txt";
  // A session of its own stands for the terminal's: the hang-up reaches every process in it.
  const pid_t script = StartScript(dir / "run", out, {std::to_string(port)}, true);
  ASSERT_GT(script, 0);
  const std::string text = WaitForOutput(out, "\tCapture\t");
  ASSERT_NE(text.find("\tCapture\t"), std::string::npos) << text;

  kill(-script, SIGHUP);
  const int status = WaitForScript(script);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qvtest::ReadWholeFile(out);
  EXPECT_NE(std::system((qvtest::BinDir() + "qvserver --port " + std::to_string(port) +
                         " --timeout 500 packetsize >/dev/null 2>&1")
                            .c_str()),
            0);
  // No process of the session is left: neither the service nor the private scheduler.
  bool left = true;
  for (int i = 0; i < 200 && (left = kill(-script, 0) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(left) << qvtest::ReadWholeFile(out);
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
  // The README's commands run in the clone's top after the line that points qvreg at the script's
  // store (the machine's store is not this test's to change).
  const std::vector<std::string> storeLine = ReadmeCommands(readme, "The script's service keeps its settings in");
  ASSERT_EQ(storeLine.size(), 1u);
  const std::string shellEnv = "cd '" + top.string() + "' && " + storeLine[0] + " && ";

  // The README's limit of the addresses, as written (the address is not on this machine: the
  // service waits for it and listens on 127.0.0.1 meanwhile).
  const std::vector<std::string> bound = ReadmeCommands(readme, "Limit the addresses with \"BoundIPs\"");
  ASSERT_EQ(bound.size(), 1u);
  fs::create_directories(top / "run/store");
  ASSERT_EQ(proctest::Shell(shellEnv + bound[0] + " >/dev/null"), 0) << bound[0];

  const fs::path out = top / "out.txt";
  const pid_t script = StartScript(top / "run", out, {portText});
  ASSERT_GT(script, 0);
  std::string text = WaitForOutput(out, "\tCapture\t");
  ASSERT_NE(text.find("\tCapture\t"), std::string::npos) << text;
  // The banner names the addresses that "BoundIPs" leaves.
  EXPECT_NE(text.find("listening on port " + portText + " on 192.0.2.10, 127.0.0.1, without authentication"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("made a test certificate pair for TLS"), std::string::npos) << text;
  // The script names its store as the README's line does, and its private scheduler; the programs
  // by their real place.
  const std::string envLine = "export QV_REGISTRY_DIR=\"" + (top / "run/store").string() + "\" PATH=\"" +
                              std::string(QV_BINARY_DIR) + "/bin:$PATH\"";
  const std::size_t envAt = text.find(envLine);
  ASSERT_NE(envAt, std::string::npos) << text;
  std::string printedEnv = text.substr(envAt, text.find('\n', envAt) - envAt);
  printedEnv = printedEnv.substr(0, printedEnv.find(" ("));
  EXPECT_NE(printedEnv.find(" CUPS_SERVER=\"/tmp/qvrun-cups-"), std::string::npos) << printedEnv;
  EXPECT_NE(text.find("TLS: " + std::string(QV_BINARY_DIR) + "/bin/qvserver --tls "), std::string::npos) << text;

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

  // The README's reload of the local service's printers, in a shell where no CUPS scheduler is
  // reachable but through the line the script printed (as root: anyone else is refused).
  if (geteuid() == 0) {
    std::string reload;
    for (const std::string& command : ReadmeCommands(readme, "A settings tool may read a running client's"))
      if (command.rfind("qvn32svc /config /rr", 0) == 0) reload = command;
    ASSERT_FALSE(reload.empty());
    const fs::path said = top / "reload.txt";
    EXPECT_EQ(proctest::Shell("cd '" + top.string() + "' && export CUPS_SERVER='" + (top / "no-cupsd.sock").string() +
                              "' && " + printedEnv + " && " + reload + " > '" + said.string() + "' 2>&1"),
              0)
        << printedEnv << "\n" << qvtest::ReadWholeFile(said);
  }
  // Each job printed on the script's printer (a spool job once its connection has ended; it counts
  // the archive that arrived, the others their 19 bytes of data).
  const qvtest::TextPattern printed(R"(Job from 127\.0\.0\.1: printer ID [0-9]+ "Capture", CUPS job [0-9]+, [0-9]+ bytes: printed)");
  auto count = [&](const std::string& all) {
    int n = 0;
    for (std::string rest = all; !printed.Search(rest).empty();) {
      const std::string found = printed.Search(rest)[0];
      rest = rest.substr(rest.find(found) + found.size());
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 1200 && count(text) < jobs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = qvtest::ReadWholeFile(out);
  }
  EXPECT_EQ(count(text), jobs) << text;

  // Ctrl-C: the captured jobs are kept in the run directory.
  kill(script, SIGINT);
  const int status = WaitForScript(script);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << qvtest::ReadWholeFile(out);
  int kept = 0;
  if (fs::exists(top / "run/jobs"))
    for (const auto& entry : fs::recursive_directory_iterator(top / "run/jobs"))
      kept += entry.is_regular_file() && qvtest::ReadWholeFile(entry.path()) == "README example job\n";
  EXPECT_EQ(kept, jobs) << qvtest::ReadWholeFile(out);
  fs::remove_all(top);
}
