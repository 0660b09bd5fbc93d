// The printer-list reply of commands 2 (8-bit form) and 14 (UTF-16 form): an 8-byte list header
// followed by one entry per listed printer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/WinTypes.h"

// One printer as the printer list gives it to the reply.
struct PrinterListRecord {
  std::string name;
  std::string printerClass;
  std::string driver;
  int printerId = 0;
  bool enabled = true;
};

// Appends one list entry to `file`. Nothing happens when an argument is missing or the name is
// empty; otherwise the entry is written and `count` grows by one. The 8-bit form carries UTF-8
// (a byte sequence that is no character becomes U+FFFD). The class is cut to 7
// characters (7 UTF-16 units wide, 7 bytes 8-bit, never inside a character). An entry whose
// texts do not fit its 16-bit length field is left out. Returns TRUE when an entry was written.
BOOL WritePrinterListEntry(std::vector<BYTE>* file, const char* name, const char* printerClass,
                           const char* driver, int printerId, UINT* count, BOOL wide);

// Builds the whole reply from the records in the list's order. `currentPrinterName` is the
// configuration's current printer (empty when "DefaultState" is off): the last record whose name
// equals it, ignoring case, is the current printer; it is listed even when disabled and its ID
// (low 16 bits) goes into the header, else -1.
std::vector<BYTE> BuildPrinterIdList(const std::vector<PrinterListRecord>& printers,
                                     std::string_view currentPrinterName, BOOL wide);
