// The spooler's printer state as PRINTER_STATUS_* bits.
#pragma once

#include <string_view>

#include "platform/WinTypes.h"

namespace platform {

// `state` is the IPP printer-state (3 idle, 4 processing, 5 stopped); `reasons` the comma-separated
// printer-state-reasons (severity suffixes -error, -warning and -report are accepted).
DWORD PrinterStatusFromCups(int state, std::string_view reasons);

}  // namespace platform
