/*
 * Picks a job's printer from a list: by exact ID, or for a negative ID by the current name, with
 * the first entry as the fallback.
 */
#include "jobs/output/PrinterLookup.h"

bool ChoosePrinterForJob(int printerId, const std::string& currentPrinterName,
                         const std::vector<PrinterIdName>& printers, int& foundId,
                         std::string& printerName) {
  if (printers.empty()) return false;
  const PrinterIdName* chosen = nullptr;
  if (printerId < 0) {
    for (const PrinterIdName& p : printers) {
      if (p.name == currentPrinterName) {
        chosen = &p;
        break;
      }
    }
    if (!chosen) chosen = &printers.front();
  } else {
    for (const PrinterIdName& p : printers) {
      if (p.id == printerId) {
        chosen = &p;
        break;
      }
    }
  }
  // Reached only for a non-negative ID that no entry carries.
  if (!chosen) return false;
  foundId = chosen->id;
  printerName = chosen->name;
  return true;
}
