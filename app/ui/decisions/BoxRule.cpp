/*
 * Shows the settings dialogs' boxes through ISheetBoxes with fixed flags, and tells whether a
 * process runs the service program by opening it and reading its program name.
 */
#include "app/ui/decisions/BoxRule.h"

#include "app/ui/decisions/BoxTypes.h"
#include "app/ui/decisions/NumberExchange.h"
#include "foundation/log/DebugLog.h"
#include "foundation/text/StringTable.h"
#include "platform/system/ProcessQuery.h"
#include "platform/text/TextConv.h"

namespace {
// The file name of the service program.
constexpr const char kServiceProgram[] = "qvn32svc";
}  // namespace

int ConfigMessageBox(ISheetBoxes& boxes, const std::string& text, UINT type) {
  // No caption is passed; IDOK is the answer when the box is suppressed, and true marks it as a
  // settings box.
  return boxes.Show(text, nullptr, type | MB_TOPMOST | MB_TASKMODAL, IDOK, true);
}

int ConfigMessageBoxId(ISheetBoxes& boxes, UINT textId, UINT type) {
  return ConfigMessageBox(boxes, LoadResString(textId), type);
}

int ShowBandwidthRangeError(ISheetBoxes& boxes) {
  return ConfigMessageBox(boxes, FormatRangePrompt(1, 10000, false), MB_ICONWARNING);
}

BOOL IsServiceProcess(DWORD processId) {
  platform::ProcessQuery process;
  int error = 0;
  // Each failure returns FALSE with the platform's error code logged, so an unreadable process
  // counts as not the service program.
  if (!process.Open(processId, error)) {
    LogMessage(LOG_ERROR, "Settings", "OpenProcess failed with error %u.", static_cast<unsigned>(error));
    return FALSE;
  }
  std::string name;
  if (!process.GetProgramName(name, error)) {
    LogMessage(LOG_ERROR, "Settings", "GetModuleBaseName failed with error %u.", static_cast<unsigned>(error));
    return FALSE;
  }
  LogMessage(LOG_INFO, "Settings", "Process(0x%x) was started with module '%s'.", static_cast<unsigned>(processId),
             name.c_str());
  // Compared as a whole name, ignoring ASCII case.
  return platform::EqualsNoCaseAscii(name, kServiceProgram) ? TRUE : FALSE;
}
