// Which client this copy of the code is: the service program, the per-user desktop program or the
// in-process library inside a host. The same static libraries serve every build; the build sets
// its kind once at start, and the variants (the client specifier, the per-user settings, the
// renderer's open mode, the channel engine) follow it. A library that a host loaded holds its own
// copy of this setting.
#pragma once

enum class ClientBuild { Service, Desktop, InProcess };

// Also sets the module-version record's client specifier of the build (3, 1 or 4).
void SetClientBuild(ClientBuild build);
ClientBuild GetClientBuild();
// The desktop program and the in-process library run as the logged-on user.
inline bool IsPerUserBuild() { return GetClientBuild() != ClientBuild::Service; }
// The class under which the build's hidden main window is found by its title in the user's other
// processes. The builds share the title; the class tells whose window it is, so that what looks
// for the desktop program (a second start of it, the ICA plug-in) never takes a library's window
// in another program for it.
constexpr const char* HiddenWindowClass(ClientBuild build) {
  switch (build) {
    case ClientBuild::Desktop:
      return "QuorWnd.Desktop";
    case ClientBuild::InProcess:
      return "QuorWnd.InProcess";
    case ClientBuild::Service:
      break;
  }
  return "QuorWnd.Service";
}
