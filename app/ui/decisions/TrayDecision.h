// What the tray icon of the per-user builds does on an update: the decision alone, carried out
// by the program that owns the icon.
#pragma once

#include <string>

#include "platform/text/WinTypes.h"

constexpr UINT IDI_TRAY_WAITING = 179;    // state 0: the connection service is not connected yet
constexpr UINT IDI_TRAY_CONNECTED = 209;  // state 1: listening or connected
constexpr std::size_t kMaxTrayTip = 127;

enum class TrayOp { None, Add, Modify, Delete };

struct TrayRequest {
  bool hasConfiguration = true;
  bool restrictGui = false;  // "RestrictGUI"
  bool admin = false;
  bool trayAvailable = true;  // a system tray to put the icon into
  bool shown = false;         // the icon is in the tray now
  bool show = true;           // the icon is wanted
  int state = 1;
  std::string tipSuffix;
};

struct TrayDecision {
  TrayOp op = TrayOp::None;
  // The result when there is nothing to do; otherwise the result of carrying out `op`.
  BOOL result = TRUE;
  UINT icon = 0;
  // String 10 followed by the suffix, at most 127 characters.
  std::string tip;
  bool shownAfter = false;
  // An info line for the log ("no wnd", "not there"), or null.
  const char* logLine = nullptr;
};

TrayDecision DecideTray(const TrayRequest& request);
// String 10 followed by `suffix`, cut to 127 characters.
std::string TrayTip(const std::string& suffix);
