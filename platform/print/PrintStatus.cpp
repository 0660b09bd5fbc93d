#include "platform/print/PrintStatus.h"

#include <cups/ipp.h>

namespace platform {

std::string PrintStatusText(int status) {
  const char* text = ippErrorString(static_cast<ipp_status_t>(status));
  return text != nullptr ? text : "unknown status";
}

}  // namespace platform
