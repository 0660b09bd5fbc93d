// Log lines of a data socket: module "Socket", each ending with the socket's id.
#pragma once

#include "foundation/log/DebugLog.h"

#define DATAS_LOG(level, format, ...) \
  LogMessage((level), "Socket", format " (DataS 0x%x)" __VA_OPT__(, ) __VA_ARGS__, m_dwId)
