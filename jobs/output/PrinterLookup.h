// What print output needs from the printer list and the configuration: the printer that a
// server's printer ID names, and the "AppPrinter" switch. The application installs the one
// implementation at start-up; tests install their own.
#pragma once

#include <string>
#include <vector>

class IPrinterLookup {
 public:
  virtual ~IPrinterLookup() = default;

  // The printer for a job. ID < 0 means the current printer: the list's printer whose name equals
  // the configured current printer name exactly, else the first printer of the list. Looked up
  // under the configuration lock, then the printer-list lock. False when the list is empty or no
  // printer has the ID.
  virtual bool FindPrinterForJob(int printerId, int& foundId, std::string& printerName) = 0;

  // "AppPrinter": a job whose data is PDF is printed from a PDF file.
  virtual bool IsAppPrinterOn() = 0;
};

// The process-wide lookup (null until one is installed).
IPrinterLookup* GetPrinterLookup();
void SetPrinterLookup(IPrinterLookup* lookup);

// The rule of FindPrinterForJob over one printer list (ID and name, in the list's order) and the
// configured current printer name; for implementations, which call it under their locks.
struct PrinterIdName {
  int id;
  std::string name;
};
bool ChoosePrinterForJob(int printerId, const std::string& currentPrinterName,
                         const std::vector<PrinterIdName>& printers, int& foundId,
                         std::string& printerName);
