#include "app/service/ConsoleMessage.h"

#include <cstdio>

#include "foundation/log/DebugLog.h"

int ConsoleMessage(const std::string& text, const std::string& caption, UINT type, BOOL quiet) {
  const bool error = (type & 0xF0) == MB_ICONERROR;
  if (error) {
    // An error reaches stderr through the log even when /q silences the messages.
    LogMessage(LOG_ERROR, "QvnclntApp", "%s", text.c_str());
    return IDOK;
  }
  LogMessage(LOG_INFO, "QvnclntApp", "%s: %s", caption.c_str(), text.c_str());
  if (!quiet) {
    std::fprintf(stdout, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stdout);
  }
  return IDOK;
}
