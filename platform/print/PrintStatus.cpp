/*
 * Names IPP status codes for the logs, either by the libcups name or as a hex number.
 */
#include "platform/print/PrintStatus.h"

#include <cups/ipp.h>

#include <cstdio>

namespace platform {

std::string PrintStatusText(int status) {
  const char* text = ippErrorString(static_cast<ipp_status_t>(status));
  return text != nullptr ? text : "unknown status";
}

std::string PrintStatusCode(int status) {
  char code[24];
  // At least four hex digits: 0x406 prints "IPP status 0x0406".
  std::snprintf(code, sizeof code, "IPP status 0x%04X", static_cast<unsigned>(status));
  return code;
}

}  // namespace platform
