#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/service/QvnclntApp.h"
#include "app/service/ServiceInstaller.h"
#include "support/ProcessTestSupport.h"
#include "support/TempRegistryTestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A unit directory and a stand-in for systemctl that logs its arguments and answers "is-active"
// with FAKE_ACTIVE_RC and any command named in FAKE_FAIL with 1.
class ServiceInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qvsvc-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "units");
    const fs::path script = dir / "systemctl";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "calls").string() << "\"\n"
                          << "[ \"$1\" = is-active ] && exit ${FAKE_ACTIVE_RC:-3}\n"
                          << "[ \"$1\" = \"$FAKE_FAIL\" ] && exit 1\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    // The account tool: logs its arguments, fails with FAKE_USERADD_RC.
    const fs::path useradd = dir / "useradd";
    std::ofstream(useradd) << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "accounts").string() << "\"\n"
                           << "exit ${FAKE_USERADD_RC:-0}\n";
    fs::permissions(useradd, fs::perms::owner_all);
    setup.unitDirectory = (dir / "units").string();
    setup.systemctl = script.string();
    setup.useradd = useradd.string();
    setup.programPath = "/opt/qv/bin/qvn32svc";
    unsetenv("FAKE_ACTIVE_RC");
    unsetenv("FAKE_FAIL");
    unsetenv("FAKE_USERADD_RC");
  }
  void TearDown() override { fs::remove_all(dir); }

  CCmdLineHelper Args(std::vector<std::string> args) {
    CCmdLineHelper helper;
    args.insert(args.begin(), "qvn32svc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    helper.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    return helper;
  }
  std::string Calls() { return ReadAll(dir / "calls"); }

  qvtest::TempRegistry registry;  // /install reads "Port"
  fs::path dir;
  ServiceSetup setup;
};

}  // namespace

TEST_F(ServiceInstallerTest, InstallWritesAndEnablesTheUnitAndUninstallRemovesIt) {
  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_SUCCESS);
  const std::string unit = ReadAll(setup.UnitPath());
  EXPECT_NE(unit.find("ExecStart=\"/opt/qv/bin/qvn32svc\"\n"), std::string::npos);
  EXPECT_NE(unit.find("\nDescription=QV Client Service\n"), std::string::npos);
  // Locks and the sockets between client processes in the runtime directory the unit makes, where
  // qvn32svc(8) says they are: the account's fall-back would be the unit's private /tmp.
  EXPECT_NE(unit.find("\nRuntimeDirectory=quorvane\n"), std::string::npos);
  for (const char* variable : {"\"QV_LOCK_DIR=%t/quorvane\"", "\"QV_RUNTIME_DIR=%t/quorvane\""})
    EXPECT_NE(unit.find(variable), std::string::npos) << variable;
  EXPECT_NE(unit.find("\nUser=quorvane\nGroup=lp\n"), std::string::npos);  // the service's own account
  // The manager is asked first, then reads the new unit, which is enabled.
  EXPECT_EQ(Calls(), "daemon-reload\ndaemon-reload\nenable Qvn32svc.service\n");

  // A second installation finds the unit and fails.
  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_CREATE);

  EXPECT_EQ(RemoveService(setup, TRUE), EXIT_SVC_SUCCESS);
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
  EXPECT_NE(Calls().find("is-active --quiet Qvn32svc.service\ndisable Qvn32svc.service\ndaemon-reload\n"),
            std::string::npos);

  // The account the service ran as is left, and the removal says so; root's is not mentioned.
  const struct {
    const char* account;
    const char* stays;  // what the removal says of the account, or null
  } accounts[] = {{"nobody", "The account nobody the service ran as stays."}, {"root", nullptr}};
  for (const auto& c : accounts) {
    SCOPED_TRACE(c.account);
    ASSERT_EQ(InstallService(setup, Args({"/install", "/username", c.account, "/q"}), TRUE), EXIT_SVC_SUCCESS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RemoveService(setup, FALSE), EXIT_SVC_SUCCESS);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Service Qvn32svc.service removed successfully."), std::string::npos) << said;
    if (c.stays) {
      EXPECT_NE(said.find(c.stays), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("stays"), std::string::npos) << said;
    }
  }
}

TEST_F(ServiceInstallerTest, AccountsAndPasswords) {
  // An existing account runs the service; its password is written nowhere.
  EXPECT_EQ(InstallService(setup, Args({"/install", "/USER:root", "/PASSWORD", "topsecret", "/q"}), TRUE), 0);
  std::string unit = ReadAll(setup.UnitPath());
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_EQ(unit.find("topsecret"), std::string::npos);
  fs::remove(setup.UnitPath());

  EXPECT_EQ(InstallService(setup, Args({"/install", "/username", "LocalSystem", "/q"}), TRUE), 0);
  EXPECT_EQ(ReadAll(setup.UnitPath()).find("User="), std::string::npos);
  fs::remove(setup.UnitPath());

  // An unknown account: exit code 3, nothing is written or enabled.
  fs::remove(dir / "calls");
  EXPECT_EQ(InstallService(setup, Args({"/install", "/username", "no-such-user-qv", "/q"}), TRUE),
            EXIT_SVC_LOGON_RIGHT);
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
  EXPECT_EQ(Calls(), "");

  // An account text that would add lines to the unit is refused; nothing is written.
  EXPECT_EQ(InstallService(setup, Args({"/install", "/username", "bob\nExecStartPre=/bin/true", "/q"}), TRUE),
            EXIT_SVC_CREATE);
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
}

TEST_F(ServiceInstallerTest, FailuresGiveTheirExitCodes) {
  ServiceSetup missingDir = setup;
  missingDir.unitDirectory = (dir / "nowhere").string();
  EXPECT_EQ(InstallService(missingDir, Args({"/install"}), TRUE), EXIT_SVC_MANAGER);
  EXPECT_EQ(RemoveService(missingDir, TRUE), EXIT_SVC_MANAGER);

  EXPECT_EQ(RemoveService(setup, TRUE), EXIT_SVC_NOT_FOUND);

  setenv("FAKE_FAIL", "enable", 1);
  EXPECT_EQ(InstallService(setup, Args({"/install"}), TRUE), EXIT_SVC_CREATE);
  EXPECT_FALSE(fs::exists(setup.UnitPath()));  // nothing half-installed stays
  unsetenv("FAKE_FAIL");

  ASSERT_EQ(InstallService(setup, Args({"/install"}), TRUE), 0);
  setenv("FAKE_ACTIVE_RC", "0", 1);  // running
  EXPECT_EQ(RemoveService(setup, TRUE), EXIT_SVC_NOT_STOPPED);
  EXPECT_TRUE(fs::exists(setup.UnitPath()));
  unsetenv("FAKE_ACTIVE_RC");

  setenv("FAKE_FAIL", "disable", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RemoveService(setup, TRUE), EXIT_SVC_DELETE);
  const std::string said = testing::internal::GetCapturedStderr();
  unsetenv("FAKE_FAIL");
  // What failed, and what stays: no invented system error.
  EXPECT_NE(said.find(setup.systemctl + " disable Qvn32svc.service failed (exit status 1); the unit " +
                      setup.UnitPath() + " stays."),
            std::string::npos)
      << said;
  EXPECT_TRUE(fs::exists(setup.UnitPath()));

  ServiceSetup noCtl = setup;
  noCtl.systemctl = (dir / "no-systemctl").string();
  fs::remove(setup.UnitPath());
  EXPECT_EQ(InstallService(noCtl, Args({"/install"}), TRUE), EXIT_SVC_MANAGER);
}

TEST_F(ServiceInstallerTest, ModeSwitchesDecideWhatTheProgramDoes) {
  struct Case {
    std::vector<std::string> args;
    int result;  // 1: run (start-up follows)
    int exitCode;
    bool unitAfterwards;
  };
  const Case cases[] = {
      {{"/h"}, 0, EXIT_SVC_USAGE, false},
      {{"/?", "/install"}, 0, EXIT_SVC_USAGE, false},
      {{"/q"}, 0, EXIT_SVC_USAGE, false},
      {{"/frobnicate"}, 0, EXIT_SVC_USAGE, false},
      // Words the command line does not take: no service runs, nothing is installed.
      {{"install"}, 0, EXIT_SVC_USAGE, false},
      {{"help"}, 0, EXIT_SVC_USAGE, false},
      {{"version"}, 0, EXIT_SVC_USAGE, false},
      {{"/install", "/q", "now"}, 0, EXIT_SVC_USAGE, false},
      {{"/GUI", "/q", "192.0.2.10"}, 0, EXIT_SVC_USAGE, false},
      {{"/GUI", "/install"}, 1, 0, false},
      {{"/GUI", "127.0.0.1", "/p:5000"}, 1, 0, false},
      {{"/clearCache"}, 1, 0, false},
      {{}, 1, 0, false},
      {{"/install", "/uninstall", "/q"}, 0, EXIT_SVC_NOT_FOUND, false},
      {{"/config", "/install", "/q"}, 0, EXIT_SVC_SUCCESS, true},
  };
  // The program takes the unit directory and the tools from its environment.
  setenv("QV_SYSTEMD_UNIT_DIR", setup.unitDirectory.c_str(), 1);
  setenv("QV_SYSTEMCTL", setup.systemctl.c_str(), 1);
  setenv("QV_USERADD", setup.useradd.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    CQvnclntApp app;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "qvn32svc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    app.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(app.DoService(), c.result);
    EXPECT_EQ(app.GetExitCode(), c.exitCode);
    EXPECT_EQ(fs::exists(setup.UnitPath()), c.unitAfterwards);
    fs::remove(setup.UnitPath());
  }
  unsetenv("QV_SYSTEMD_UNIT_DIR");
  unsetenv("QV_SYSTEMCTL");
  unsetenv("QV_USERADD");
}

// Without /username the service gets its own system account in group lp, created when missing
// (here the account tool is a stand-in); when that fails, nothing is installed. The unit keeps
// every privilege away, except the right to bind a port below 1024 when "Port" asks for one.
TEST_F(ServiceInstallerTest, OwnAccountAndTheUnitsPrivileges) {
  if (getpwnam(kServiceAccount) != nullptr) GTEST_SKIP() << "the service account exists on this machine";
  setenv("FAKE_USERADD_RC", "9", 1);
  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_LOGON_RIGHT);
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
  EXPECT_EQ(Calls(), "daemon-reload\n");  // the service manager was asked first; nothing was enabled
  unsetenv("FAKE_USERADD_RC");

  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_SUCCESS);
  EXPECT_EQ(ReadAll(dir / "accounts"),
            "--system --gid lp --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quorvane\n"
            "--system --gid lp --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quorvane\n");
  const std::string unit = ReadAll(setup.UnitPath());
  // The service's user store ("HKCU" 1) is in its state directory, where qvn32svc(8) says it is.
  for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "After=network-online.target", "StateDirectory=quorvane\n",
                           "\"XDG_DATA_HOME=%S/quorvane\"",
                           "RuntimeDirectory=quorvane\n", "PrivateTmp=yes\n", "ProtectSystem=strict\n",
                           "ProtectHome=yes\n", "NoNewPrivileges=yes\n",
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
                           "SystemCallFilter=@system-service\n", "CapabilityBoundingSet=\n", "AmbientCapabilities=\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(unit.find("@"), unit.find("@system-service")) << "every placeholder is filled";
  // A refused gateway login ends the service for good: systemd does not start it again.
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=" + std::to_string(EXIT_SVC_GATEWAY_REFUSED) + "\n"),
            std::string::npos);
  fs::remove(setup.UnitPath());

  ServiceSetup lowPort = setup;
  lowPort.listenPort = 515;
  EXPECT_EQ(InstallService(lowPort, Args({"/install", "/q"}), TRUE), EXIT_SVC_SUCCESS);
  const std::string privileged = ReadAll(setup.UnitPath());
  EXPECT_NE(privileged.find("CapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"),
            std::string::npos);
  EXPECT_EQ(privileged.find("PrivateUsers=yes"), std::string::npos);  // it would void the capability
  // The service keeps the capability off but for its bind: switching it (capset) is let through
  // after the filter of privileged calls, which would end the service otherwise, and only here.
  const std::size_t capset = privileged.find("\nSystemCallFilter=capset\n");
  ASSERT_NE(capset, std::string::npos);
  EXPECT_GT(capset, privileged.find("\nSystemCallFilter=~@privileged\n"));
  EXPECT_EQ(unit.find("capset"), std::string::npos);
}

// The programs the service program starts (systemctl, the account tool) get no signal blocked or
// ignored, although the service program blocks its stop signals and ignores the hang-up.
TEST_F(ServiceInstallerTest, StartedProgramsGetTheSignalsAtTheirDefaults) {
  for (const char* name : {"systemctl", "useradd"}) {
    const fs::path script = dir / (std::string(name) + "-signals");
    // The program itself reads its status: the shell's own would show the signals it blocks while
    // it waits for a child.
    std::ofstream(script) << "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >> \""
                          << (dir / (std::string(name) + ".signals")).string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  setenv("QV_SYSTEMD_UNIT_DIR", setup.unitDirectory.c_str(), 1);
  setenv("QV_SYSTEMCTL", (dir / "systemctl-signals").c_str(), 1);
  setenv("QV_USERADD", (dir / "useradd-signals").c_str(), 1);
  // The service's own account runs the account tool too, where the account does not exist yet.
  const pid_t pid = proctest::Spawn({std::string(QV_BINARY_DIR) + "/bin/qvn32svc", "/install", "/q"},
                                    (dir / "output").string(), false, true);
  for (const char* name : {"QV_SYSTEMD_UNIT_DIR", "QV_SYSTEMCTL", "QV_USERADD"}) unsetenv(name);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::vector<std::string> programs{"systemctl"};
  if (getpwnam(kServiceAccount) == nullptr) programs.push_back("useradd");
  for (const std::string& program : programs) {
    std::istringstream lines(ReadAll(dir / (program + ".signals")));
    int seen = 0;
    for (std::string field, mask; lines >> field >> mask; ++seen) {
      // Signals 1 to 31; the C library keeps two of its own real-time signals ignored.
      EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7FFFFFFFull, 0u) << program << " " << field << " " << mask;
    }
    EXPECT_GE(seen, 2) << program << "\n" << ReadAll(dir / "output");
  }
}

// What /install says when it cannot install: a unit that is there already points to /uninstall,
// and a service manager that cannot be reached says whether systemd runs at all.
TEST_F(ServiceInstallerTest, FailedInstallSaysWhatToDo) {
  ASSERT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_SUCCESS);
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_CREATE);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(setup.UnitPath() + ": File exists"), std::string::npos) << said;
  EXPECT_NE(said.find("The service is installed already: stop it (systemctl stop Qvn32svc.service) and remove it "
                      "with qvn32svc /uninstall first."),
            std::string::npos)
      << said;

  fs::remove(setup.UnitPath());
  fs::remove(dir / "accounts");
  setenv("FAKE_FAIL", "daemon-reload", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(InstallService(setup, Args({"/install", "/q"}), TRUE), EXIT_SVC_MANAGER);
  said = testing::internal::GetCapturedStderr();
  unsetenv("FAKE_FAIL");
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
  EXPECT_NE(said.find(setup.systemctl + " daemon-reload failed:"), std::string::npos) << said;
  // This machine's own answer: systemd marks the machines it runs. The service's account is not
  // created (when this machine has none), and the message says so.
  const std::string why = fs::is_directory("/run/systemd/system")
                              ? "exit status 1; "
                              : "systemd is not running on this machine (no /run/systemd/system); ";
  const std::string left = getpwnam(kServiceAccount) == nullptr
                               ? "nothing was installed and the service account quorvane was not created."
                               : "nothing was installed.";
  EXPECT_NE(said.find(why + left), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(dir / "accounts"));
}

// Where systemd does not run (a container), the real program's /install finds that out before it
// makes anything: it creates no account and writes no unit, and its explanation comes before the
// lines of systemctl, which answers as it does on such a machine.
TEST_F(ServiceInstallerTest, WithoutSystemdInstallCreatesNoAccount) {
  if (getpwnam(kServiceAccount) != nullptr) GTEST_SKIP() << "the service account exists on this machine";
  const fs::path systemctl = dir / "systemctl-no-systemd";
  std::ofstream(systemctl) << "#!/bin/sh\n"
                           << "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t "
                              "operate.' >&2\n"
                           << "echo 'Failed to connect to bus: Host is down' >&2\nexit 1\n";
  fs::permissions(systemctl, fs::perms::owner_all);
  setenv("QV_SYSTEMD_UNIT_DIR", setup.unitDirectory.c_str(), 1);
  setenv("QV_SYSTEMCTL", systemctl.c_str(), 1);
  setenv("QV_USERADD", setup.useradd.c_str(), 1);  // records each run in `accounts`
  const fs::path output = dir / "output";
  const pid_t pid = proctest::Spawn({std::string(QV_BINARY_DIR) + "/bin/qvn32svc", "/install"}, output.string(),
                                    false, true);
  for (const char* name : {"QV_SYSTEMD_UNIT_DIR", "QV_SYSTEMCTL", "QV_USERADD"}) unsetenv(name);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string said = ReadAll(output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SVC_MANAGER) << status << "\n" << said;
  EXPECT_FALSE(fs::exists(dir / "accounts")) << ReadAll(dir / "accounts");
  EXPECT_FALSE(fs::exists(setup.UnitPath()));
  const std::size_t explanation = said.find("daemon-reload failed:");
  ASSERT_NE(explanation, std::string::npos) << said;
  EXPECT_NE(said.find("; nothing was installed and the service account quorvane was not created.", explanation),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("System has not been booted with systemd", explanation), std::string::npos) << said;
  EXPECT_EQ(said.find("System has not been booted with systemd"), said.rfind("System has not been booted with systemd"))
      << said;
}

// What /install says is what it did here: the account the unit runs the service as, the account
// it created, and what stays when it then fails; no right of another system is named.
TEST_F(ServiceInstallerTest, InstallSaysWhatItDid) {
  const bool ownAccountMissing = getpwnam(kServiceAccount) == nullptr;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fail;  // the systemctl command that fails, or null
    int exitCode;
    std::vector<std::string> said;
    bool needsOwnAccountMissing = false;
    bool unitThere = false;  // a unit of an earlier installation is in place
  } const cases[] = {
      {"an existing account", {"/install", "/username", "root"}, nullptr, EXIT_SVC_SUCCESS,
       {"Service registered successfully as " + setup.UnitPath() + ": it runs as the account root and starts with "
        "the machine; start it now with systemctl start Qvn32svc.service."}},
      {"the system account", {"/install", "/username", "LocalSystem"}, nullptr, EXIT_SVC_SUCCESS, {"it runs as root"}},
      {"no such account", {"/install", "/username", "no-such-user-qv"}, nullptr, EXIT_SVC_LOGON_RIGHT,
       {"The account no-such-user-qv does not exist on this machine. Nothing was installed."}},
      {"the own account, created", {"/install"}, nullptr, EXIT_SVC_SUCCESS,
       {"The service account quorvane (group lp) was created.", "it runs as the account quorvane (group lp)"}, true},
      // A machine without systemd: the manager is asked before the account is made.
      {"the own account, no service manager", {"/install"}, "daemon-reload", EXIT_SVC_MANAGER,
       {"; nothing was installed and the service account quorvane was not created."}, true},
      {"an existing account, no service manager", {"/install", "/username", "root"}, "daemon-reload", EXIT_SVC_MANAGER,
       {"; nothing was installed."}},
      // The manager answers, but does not take the unit: the account made for it stays.
      {"the own account, enable fails", {"/install"}, "enable", EXIT_SVC_CREATE,
       {"The service account quorvane (group lp) was created.",
        "enable Qvn32svc.service failed (exit status 1); the service account quorvane created for it stays "
        "(userdel quorvane removes it); nothing else was installed."},
       true},
      // The unit is found before the account would be made: nothing is made.
      {"the own account, installed already", {"/install"}, nullptr, EXIT_SVC_CREATE,
       {"The service is installed already: stop it (systemctl stop Qvn32svc.service) and remove it with qvn32svc "
        "/uninstall first. Nothing was installed and the service account quorvane was not created."},
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsOwnAccountMissing && !ownAccountMissing) continue;
    if (c.fail) setenv("FAKE_FAIL", c.fail, 1);
    if (c.unitThere) std::ofstream(setup.UnitPath()) << "[Unit]\n";
    fs::remove(dir / "accounts");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(InstallService(setup, Args(c.args), FALSE), c.exitCode);
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    unsetenv("FAKE_FAIL");
    for (const std::string& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
    EXPECT_EQ(said.find("Log On As A Service"), std::string::npos) << said;
    if (c.unitThere) {
      EXPECT_FALSE(fs::exists(dir / "accounts")) << "the account tool ran";
    }
    fs::remove(setup.UnitPath());
  }
}
