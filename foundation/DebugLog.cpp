#include "foundation/DebugLog.h"

// Logging is off until the logger reads its switches from the settings store.
void LogMessage(UINT, const char*, const char*, ...) {}
void LogHexDump(UINT, const char*, int, const BYTE*) {}
DWORD GetDebugLogMask() { return 0; }
