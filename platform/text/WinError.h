// Windows error numbers for POSIX errno values, for results and logs that carry Win32 codes.
#pragma once

#include "platform/text/WinTypes.h"

namespace platform {

DWORD WinErrorFromErrno(int error);

}  // namespace platform
