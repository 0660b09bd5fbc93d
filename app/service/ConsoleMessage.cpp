#include "app/service/ConsoleMessage.h"

#include <cstdio>

#include "foundation/DebugLog.h"

int ConsoleMessage(const std::string& text, const std::string& caption, UINT type, BOOL quiet) {
  const bool error = (type & 0xF0) == MB_ICONERROR;
  LogMessage(error ? LOG_ERROR : LOG_INFO, "QvnclntApp", "%s: %s", caption.c_str(), text.c_str());
  if (!quiet) {
    std::FILE* out = error ? stderr : stdout;
    std::fprintf(out, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(out);
  }
  return IDOK;
}
