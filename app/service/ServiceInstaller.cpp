#include "app/service/ServiceInstaller.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/service/ConsoleMessage.h"
#include "app/service/ServiceUnitTemplate.h"
#include "foundation/log/DebugLog.h"
#include "platform/system/Capabilities.h"
#include "platform/system/File.h"
#include "platform/system/Process.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/ServiceManager.h"

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string WithSystemText(const char* text, int error) {
  return std::string(text) + "\n\n" + std::strerror(error);
}

std::string UnitName() { return std::string(SERVICE_NAME) + ".service"; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

bool IsSystemAccount(const std::string& account) { return account.empty() || account == "LocalSystem"; }

// An account name goes into the unit file as one line: control characters could add lines.
bool HasControlCharacters(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The unit directory must exist and take new files.
bool ManagerReachable(const ServiceSetup& setup, int& error) {
  return platform::IsWritableDirectory(setup.unitDirectory, &error);
}

int Systemctl(const ServiceSetup& setup, std::initializer_list<std::string> args, std::string* output = nullptr) {
  std::vector<std::string> argv{setup.systemctl};
  argv.insert(argv.end(), args);
  return output != nullptr ? platform::RunProgram(argv, output) : platform::RunProgram(argv);
}

// What systemctl wrote, to follow the program's own explanation.
std::string WhatItSaid(const ServiceSetup& setup, const std::string& output) {
  const std::string lines = Trim(output);
  return lines.empty() ? std::string() : "\n\n" + setup.systemctl + " said: " + lines;
}

bool WriteNewFile(const std::string& path, const std::string& text, int& error) {
  platform::File file = platform::File::Open(path, platform::File::Mode::CreateNew, 0644);
  if (!file) {
    error = file.Error();
    return false;
  }
  if (!file.WriteAll(text) || !file.Close()) {
    error = file.Error();
    file.Close();
    platform::RemoveFile(path);
    return false;
  }
  return true;
}

std::string AlreadyInstalled() {
  return ".\n\nThe service is installed already: stop it (systemctl stop " + UnitName() +
         ") and remove it with qvn32svc /uninstall first.";
}

// The account a unit runs the service as ("User="); empty for root.
std::string UnitAccount(const std::string& unitPath) {
  platform::File file = platform::File::Open(unitPath, platform::File::Mode::Read);
  std::string text;
  if (!file || !file.ReadAll(text, 64 * 1024)) return std::string();
  const std::size_t at = text.rfind("\nUser=");
  if (at == std::string::npos) return std::string();
  const std::size_t begin = at + 6;
  return Trim(text.substr(begin, text.find('\n', begin) - begin));
}

}  // namespace

ServiceSetup ServiceSetup::FromEnvironment(const std::string& programPath) {
  ServiceSetup setup;
  const char* dir = std::getenv("QV_SYSTEMD_UNIT_DIR");
  const char* ctl = std::getenv("QV_SYSTEMCTL");
  const char* useradd = std::getenv("QV_USERADD");
  setup.unitDirectory = dir && *dir ? dir : "/etc/systemd/system";
  setup.systemctl = ctl && *ctl ? ctl : "systemctl";
  setup.useradd = useradd && *useradd ? useradd : "useradd";
  setup.programPath = programPath;
  return setup;
}

std::string ServiceSetup::UnitPath() const { return unitDirectory + "/" + UnitName(); }

std::string BuildServiceUnit(const std::string& programPath, const std::string& account, int port) {
  std::string accountLines;
  if (!IsSystemAccount(account)) {
    accountLines = "User=" + account;
    if (account == kServiceAccount) accountLines += "\nGroup=lp";
  }
  // Binding a port below the kernel's first unprivileged port is the one privilege the service
  // may need. It switches it on for the bind alone (capset), which the filter of privileged system
  // calls would refuse.
  const std::string capabilities = port > 0 && static_cast<unsigned>(port) < platform::FirstUnprivilegedPort()
                                       ? "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                                         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                                         "SystemCallFilter=capset"
                                       : "CapabilityBoundingSet=\nAmbientCapabilities=\nPrivateUsers=yes";
  std::string unit = kServiceUnitTemplate;
  ReplaceAll(unit, "@PROGRAM@", programPath);
  ReplaceAll(unit, "@ACCOUNT@\n", accountLines.empty() ? std::string() : accountLines + "\n");
  ReplaceAll(unit, "@CAPABILITIES@", capabilities);
  return unit;
}

int InstallService(const ServiceSetup& setup, const CCmdLineHelper& args, BOOL quiet) {
  int exitCode = EXIT_SVC_SUCCESS;
  // Without /username the service runs under its own account, created when missing.
  std::string account = kServiceAccount;
  if (const std::string* value = args.GetSwitchValue("username"))
    account = Trim(*value);
  else if (const std::string* colonForm = args.GetSwitchValue("user:"))
    account = Trim(*colonForm);
  const bool ownAccount = account == kServiceAccount;
  // A password has no use under systemd: it is neither stored nor logged.

  if (HasControlCharacters(account)) {
    ConsoleMessage(WithSystemText("Service registration failed:", EINVAL), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  int error = 0;
  if (!ManagerReachable(setup, error)) {
    ConsoleMessage(WithSystemText(("Cannot open service manager: " + setup.unitDirectory + ":").c_str(), error),
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  // The account must exist on this machine (a systemd service needs no right to log on beyond
  // that); the system account always does. An unknown account installs nothing.
  if (!IsSystemAccount(account) && !ownAccount && !platform::AccountExists(account)) {
    ConsoleMessage("The account " + account + " does not exist on this machine. Nothing was installed.", "Error",
                   MB_ICONERROR, quiet);
    return EXIT_SVC_LOGON_RIGHT;
  }
  // The service manager must answer before anything is made: where it cannot (systemd does not
  // run on this machine, as in many containers), no unit could be installed, and no account is
  // created for one. What systemctl said follows the explanation.
  const bool wouldCreateAccount = ownAccount && !platform::AccountExists(account);
  std::string said;
  if (const int reload = Systemctl(setup, {"daemon-reload"}, &said); reload != 0) {
    const std::string why = platform::ServiceManagerRunning()
                                ? "exit status " + std::to_string(reload)
                                : std::string("systemd is not running on this machine (no /run/systemd/system)");
    ConsoleMessage("Cannot open service manager: " + setup.systemctl + " daemon-reload failed:\n\n" + why +
                       "; nothing was installed" +
                       (wouldCreateAccount ? " and the service account " + account + " was not created" : "") + "." +
                       WhatItSaid(setup, said),
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  // An installed service is found before anything is made: no account is created for a unit that
  // cannot be written.
  const std::string unitPath = setup.UnitPath();
  if (platform::PathExists(unitPath)) {
    ConsoleMessage(WithSystemText(("Service registration failed: " + unitPath + ":").c_str(), EEXIST) +
                       AlreadyInstalled() + " Nothing was installed" +
                       (wouldCreateAccount ? " and the service account " + account + " was not created" : "") + ".",
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  // The service's own account is created when missing.
  bool accountCreated = false;
  if (wouldCreateAccount) {
    const int created = platform::RunProgram({setup.useradd, "--system", "--gid", "lp", "--no-create-home",
                                              "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", account});
    if (created != 0) {
      ConsoleMessage("Could not create the service account " + account + " with " + setup.useradd + " (exit status " +
                         std::to_string(created) + "). Nothing was installed.",
                     "Error", MB_ICONERROR, quiet);
      return EXIT_SVC_LOGON_RIGHT;
    }
    accountCreated = true;
    ConsoleMessage("The service account " + account + " (group lp) was created.", SERVICE_NAME, MB_ICONINFORMATION,
                   quiet);
  }
  // What a failure further on leaves behind.
  const std::string leftBehind =
      accountCreated ? "the service account " + account + " created for it stays (userdel " + account +
                           " removes it); nothing else was installed"
                     : std::string("nothing was installed");

  if (!WriteNewFile(unitPath, BuildServiceUnit(setup.programPath, account, setup.listenPort), error)) {
    std::string text = WithSystemText(("Service registration failed: " + unitPath + ":").c_str(), error);
    if (error == EEXIST) text += AlreadyInstalled();
    if (accountCreated) text += (error == EEXIST ? " The " : ".\n\nThe ") + leftBehind + ".";
    ConsoleMessage(text, "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  // The manager reads the new unit, and enabling it links it where the machine's start finds it.
  const int reload = Systemctl(setup, {"daemon-reload"}, &said);
  if (const int enable = reload == 0 ? Systemctl(setup, {"enable", UnitName()}, &said) : reload; enable != 0) {
    platform::RemoveFile(unitPath);
    ConsoleMessage("Service registration failed: " + setup.systemctl +
                       (reload != 0 ? std::string(" daemon-reload") : " enable " + UnitName()) +
                       " failed (exit status " + std::to_string(enable) + "); " + leftBehind + "." +
                       WhatItSaid(setup, said),
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  const std::string runsAs = IsSystemAccount(account) ? std::string("root")
                             : ownAccount             ? "the account " + account + " (group lp)"
                                                      : "the account " + account;
  ConsoleMessage("Service registered successfully as " + unitPath + ": it runs as " + runsAs +
                     " and starts with the machine; start it now with systemctl start " + UnitName() + ".",
                 SERVICE_NAME, MB_ICONINFORMATION, quiet);
  return exitCode;
}

int RemoveService(const ServiceSetup& setup, BOOL quiet) {
  int error = 0;
  if (!ManagerReachable(setup, error)) {
    ConsoleMessage(WithSystemText("Cannot open service manager:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  const std::string unitPath = setup.UnitPath();
  if (!platform::PathExists(unitPath, &error)) {
    ConsoleMessage(WithSystemText(("Service " + UnitName() + " not found: " + unitPath + ":").c_str(), error),
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_FOUND;
  }
  if (Systemctl(setup, {"is-active", "--quiet", UnitName()}) == 0) {
    ConsoleMessage("Service must be stopped before remove (systemctl stop " + UnitName() + ").", "Error",
                   MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_STOPPED;
  }
  // Read before the unit goes: the service's own account is left to the administrator.
  const std::string account = UnitAccount(unitPath);
  std::string said;
  if (const int disable = Systemctl(setup, {"disable", UnitName()}, &said); disable != 0) {
    ConsoleMessage("Cannot remove service " + UnitName() + ": " + setup.systemctl + " disable " + UnitName() +
                       " failed (exit status " + std::to_string(disable) + "); the unit " + unitPath +
                       " stays." + WhatItSaid(setup, said),
                   "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  if (!platform::RemoveFile(unitPath, &error)) {
    ConsoleMessage(WithSystemText(("Cannot remove service " + unitPath + ":").c_str(), error), "Error",
                   MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  Systemctl(setup, {"daemon-reload"});
  // The account may own files (the store in /var/lib/quorvane) and may have been there before
  // /install: it is not deleted here, and the administrator is told so.
  std::string accountStays;
  if (!account.empty() && account != "root" && platform::AccountExists(account))
    accountStays = account == kServiceAccount ? " The service account " + account + " stays (userdel " + account +
                                                    " removes it, once nothing else runs as it)."
                                              : " The account " + account + " the service ran as stays.";
  ConsoleMessage("Service " + UnitName() + " removed successfully." + accountStays, SERVICE_NAME, MB_ICONINFORMATION,
                 quiet);
  return EXIT_SVC_SUCCESS;
}
