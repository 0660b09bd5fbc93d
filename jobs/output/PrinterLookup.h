// The rule that picks the printer of a job from one printer list (ID and name, in the list's
// order) and the configured current printer name; the printer list's readers call it under their
// locks.
#pragma once

#include <string>
#include <vector>

struct PrinterIdName {
  int id;
  std::string name;
};

// ID < 0 means the current printer: the printer whose name equals `currentPrinterName` exactly,
// else the first printer. False when the list is empty or no printer has the ID.
bool ChoosePrinterForJob(int printerId, const std::string& currentPrinterName,
                         const std::vector<PrinterIdName>& printers, int& foundId,
                         std::string& printerName);
