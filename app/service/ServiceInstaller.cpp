#include "app/service/ServiceInstaller.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/service/ConsoleMessage.h"
#include "foundation/DebugLog.h"
#include "platform/system/File.h"
#include "platform/system/Process.h"
#include "platform/system/ProcessInfo.h"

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

int Systemctl(const ServiceSetup& setup, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{setup.systemctl};
  argv.insert(argv.end(), args);
  return platform::RunProgram(argv);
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

}  // namespace

ServiceSetup ServiceSetup::FromEnvironment(const std::string& programPath) {
  ServiceSetup setup;
  const char* dir = std::getenv("QV_SYSTEMD_UNIT_DIR");
  const char* ctl = std::getenv("QV_SYSTEMCTL");
  setup.unitDirectory = dir && *dir ? dir : "/etc/systemd/system";
  setup.systemctl = ctl && *ctl ? ctl : "systemctl";
  setup.programPath = programPath;
  return setup;
}

std::string ServiceSetup::UnitPath() const { return unitDirectory + "/" + UnitName(); }

std::string BuildServiceUnit(const std::string& programPath, const std::string& account) {
  std::string unit;
  unit += "# " + std::string(SERVICE_DESCRIPTION) + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + std::string(SERVICE_DISPLAY_NAME) + "\n";
  unit += "After=network.target cups.service\n\n";
  unit += "[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=\"" + programPath + "\"\n";
  if (!IsSystemAccount(account)) unit += "User=" + account + "\n";
  unit += "KillSignal=SIGTERM\n\n";
  unit += "[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

int InstallService(const ServiceSetup& setup, const CCmdLineHelper& args, BOOL quiet) {
  int exitCode = EXIT_SVC_SUCCESS;
  std::string account;
  if (const std::string* value = args.GetSwitchValue("username"))
    account = Trim(*value);
  else if (const std::string* colonForm = args.GetSwitchValue("user:"))
    account = Trim(*colonForm);
  // A password has no use under systemd: it is neither stored nor logged.

  // The account must exist on this machine (the counterpart of the log-on right); the system
  // account always does.
  if (!IsSystemAccount(account)) {
    if (platform::AccountExists(account)) {
      ConsoleMessage("The account " + account + " has been granted the \"Log On As A Service\" right.",
                     SERVICE_NAME, MB_ICONINFORMATION, quiet);
    } else {
      ConsoleMessage("Couldn't grant the right \"Log On As A Service\" to the account " + account + ".",
                     "Error", MB_ICONERROR, quiet);
      exitCode = EXIT_SVC_LOGON_RIGHT;
    }
  }

  int error = 0;
  if (!ManagerReachable(setup, error)) {
    ConsoleMessage(WithSystemText("Cannot open service manager:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_MANAGER;
  }
  if (HasControlCharacters(account)) {
    ConsoleMessage(WithSystemText("Service registration failed:", EINVAL), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  const std::string unitPath = setup.UnitPath();
  if (!WriteNewFile(unitPath, BuildServiceUnit(setup.programPath, account), error)) {
    ConsoleMessage(WithSystemText("Service registration failed:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  const int reload = Systemctl(setup, {"daemon-reload"});
  const int enable = reload == 0 ? Systemctl(setup, {"enable", UnitName()}) : reload;
  if (enable != 0) {
    platform::RemoveFile(unitPath);
    if (reload != 0) {
      ConsoleMessage(WithSystemText("Cannot open service manager:", ECONNREFUSED), "Error", MB_ICONERROR, quiet);
      return EXIT_SVC_MANAGER;
    }
    ConsoleMessage(WithSystemText("Service registration failed:", EIO), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_CREATE;
  }
  ConsoleMessage("Service registered successfully.", SERVICE_NAME, MB_ICONINFORMATION, quiet);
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
    ConsoleMessage(WithSystemText("Service Qvnclnt32 not found:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_FOUND;
  }
  if (Systemctl(setup, {"is-active", "--quiet", UnitName()}) == 0) {
    ConsoleMessage("Service must be stopped before remove.", "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_NOT_STOPPED;
  }
  if (Systemctl(setup, {"disable", UnitName()}) != 0) {
    ConsoleMessage(WithSystemText("Cannot remove service:", EIO), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  if (!platform::RemoveFile(unitPath, &error)) {
    ConsoleMessage(WithSystemText("Cannot remove service:", error), "Error", MB_ICONERROR, quiet);
    return EXIT_SVC_DELETE;
  }
  Systemctl(setup, {"daemon-reload"});
  ConsoleMessage("Service removed successfully.", SERVICE_NAME, MB_ICONINFORMATION, quiet);
  return EXIT_SVC_SUCCESS;
}
