// What the pages of the settings sheet hold when OK is pressed: the texts and states of their
// controls, as read from the widgets. A page that was never shown is not initialised and is
// neither checked nor applied.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "printers/list/PrinterInfo.h"

// Dialog numbers of the pages; they name the page of a fault.
constexpr UINT IDD_SETUP = 136;
constexpr UINT IDD_ASSIGNMENT = 137;
constexpr UINT IDD_ADVANCED = 138;
constexpr UINT IDD_CONNSVC = 187;

struct SetupValues {
  bool initialised = false;
  bool useWDefault = true;      // radio 1064
  std::string selectedPrinter;  // combo 1030
  bool defaultState = true;     // check 1009
};

struct AssignmentValues {
  bool initialised = false;
  bool sendProperties = true;  // check 1074
  // The page's working copy: enabled flags and classes as the user left them.
  std::vector<CPrinterInfo> printers;
};

struct AdvancedValues {
  bool initialised = false;
  bool bandwidthOn = false;     // check 1042
  std::string bandwidthText;    // edit 1041, kbit/s
  std::string portText;         // edit 1004
  bool useConnSvc = false;      // check 1074
};

struct ConnSvcValues {
  bool initialised = false;
  std::string server;  // edit 1103
  bool serverModified = false;
  std::string portText;       // edit 1077
  std::string clientIdText;   // edit 1080
  std::string authKeyText;    // edit 1027
  std::string keepAliveText;  // edit 1078
  std::string retryText;      // edit 1079
};

struct SheetValues {
  SetupValues setup;
  AssignmentValues assignment;
  AdvancedValues advanced;
  // Present when the Connection Service page is part of the sheet.
  std::optional<ConnSvcValues> connSvc;
  // Classes typed in the sheet's class dialogs, for "PrinterClasses".
  std::vector<std::string> typedClasses;
};

// Why OK did not close the sheet: the page and control that take the focus, and what the field
// shows afterwards when it was reset.
struct SheetFault {
  UINT page = 0;
  UINT control = 0;
  std::optional<std::string> resetText;
  // The whole text is selected (the server address).
  bool selectAll = false;
};
