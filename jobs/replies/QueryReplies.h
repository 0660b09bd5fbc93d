// Small fixed replies: the printer status record of command 20 and the u32 value of the
// configuration queries and of the printer-list revision (command 19).
#pragma once

#include <vector>

#include "platform/text/WinTypes.h"

// The 14-byte status record: size 14, 0, the spooler status, the list's status bits, -1.
std::vector<BYTE> BuildPrinterStatusRecord(DWORD spoolerStatus, DWORD listStatus);

// A u32 value as it goes on the wire.
std::vector<BYTE> BuildU32Reply(DWORD value);
