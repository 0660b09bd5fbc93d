// Log lines of the protocol engine: module "Proto", each ending with the engine's id.
#pragma once

#include "foundation/log/DebugLog.h"

#define PROTO_LOG(level, format, ...) \
  LogMessage((level), "Proto", format " (Proto 0x%x)" __VA_OPT__(, ) __VA_ARGS__, m_dwId)
