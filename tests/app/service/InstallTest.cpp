// `cmake --install` gives a tree that works on its own: the installed service program, with the
// renderer library beside it, prints a job from a private store on a private scheduler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/PrivateCupsTestSupport.h"
#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

// Installs the build tree into a private prefix and checks its programs, manual pages and service
// unit, then runs the installed service on its own. The installed qvreg writes the port into a
// private store before the service starts. The installed qvserver then sends a raw job to that
// port. The test waits for the job's exact bytes to appear in the private scheduler's output
// directory, then stops the service with SIGTERM and expects exit status 0.
TEST(InstallTest, InstalledTreeRunsTheServiceAndPrintsAJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Installed_Capture"));
  ASSERT_TRUE(cups->SetDefault("Installed_Capture"));
  const fs::path dir = fs::temp_directory_path() / ("qvinstall-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "store");
  const fs::path prefix = dir / "prefix";
  // The install's output goes to install.txt, so a failed install shows why in the test's message.
  ASSERT_EQ(proctest::Shell("cmake --install '" + std::string(QV_BINARY_DIR) + "' --prefix '" + prefix.string() +
                            "' > '" + (dir / "install.txt").string() + "' 2>&1"),
            0)
      << qvtest::ReadWholeFile(dir / "install.txt");

  for (const char* file : {"sbin/qvn32svc", "libexec/quorvane/qvn32svc", "libexec/quorvane/libQVView.so", "sbin/qvreg",
                           "bin/qvserver", "share/man/man8/qvn32svc.8", "share/man/man8/qvreg.8",
                           "share/man/man1/qvserver.1", "share/quorvane/Qvn32svc.service"})
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  const std::string unit = qvtest::ReadWholeFile(prefix / "share/quorvane/Qvn32svc.service");
  EXPECT_NE(unit.find("ExecStart=\"" + (prefix / "libexec/quorvane/qvn32svc").string() + "\"\n"), std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("@PROGRAM@"), std::string::npos);
  // Every program installed for users and administrators has its manual page ("man qvcsetup").
  int programs = 0;
  // A program in bin needs its page in man1 and one in sbin needs it in man8, e.g. sbin/qvreg
  // needs share/man/man8/qvreg.8; a missing directory is skipped here, and the count below catches
  // that.
  for (const auto& [programDir, section] : {std::pair{"bin", "1"}, std::pair{"sbin", "8"}}) {
    if (!fs::is_directory(prefix / programDir)) continue;
    for (const auto& program : fs::directory_iterator(prefix / programDir)) {
      ++programs;
      const std::string page = program.path().filename().string() + "." + section;
      EXPECT_TRUE(fs::is_regular_file(prefix / "share/man" / ("man" + std::string(section)) / page))
          << page << " is not installed";
    }
  }
  EXPECT_GE(programs, 4);

  // The installed programs only, with a private store.
  setenv("QV_REGISTRY_DIR", (dir / "store").c_str(), 1);
  const unsigned port = looptest::FreeLoopbackPort();
  const std::string portText = std::to_string(port);
  // The port must be in the store before the service is spawned, since the service is started only
  // after this succeeds.
  ASSERT_EQ(proctest::Shell("'" + (prefix / "sbin/qvreg").string() +
                            "' add 'HKLM\\SOFTWARE\\Quorvane\\Client' /v Port /t REG_DWORD /d " + portText + " >/dev/null"),
            0);
  const fs::path log = dir / "service.txt";
  const pid_t service = proctest::Spawn({(prefix / "sbin/qvn32svc").string()}, log.string(), false, true);
  ASSERT_GT(service, 0);
  const fs::path job = dir / "job.prn";
  std::ofstream(job, std::ios::binary) << "installed tree job\n";
  const std::string send = "'" + (prefix / "bin/qvserver").string() + "' --port " + portText + " raw '" + job.string() +
                           "' >/dev/null 2>&1";
  bool sent = false;
  // Up to 200 tries 100 ms apart (about 20 s), because the service may not be listening yet when
  // it has just been spawned.
  for (int i = 0; i < 200 && !sent; ++i) {
    sent = proctest::Shell(send) == 0;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(sent) << qvtest::ReadWholeFile(log);
  bool printed = false;
  for (int i = 0; i < 300 && !printed; ++i) {
    // Any output file whose whole content equals the job counts; polling 300 times at 50 ms gives
    // about 15 s.
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      printed |= qvtest::ReadWholeFile(entry.path()) == "installed tree job\n";
    if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(printed) << qvtest::ReadWholeFile(log);
  kill(service, SIGTERM);
  int status = -1;
  waitpid(service, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
  // Cleared so that later tests in this process do not point at the store removed on the next
  // line.
  unsetenv("QV_REGISTRY_DIR");
  fs::remove_all(dir);
}
