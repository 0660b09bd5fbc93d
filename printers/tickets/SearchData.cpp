#include "printers/tickets/SearchData.h"

#include "foundation/log/DebugLog.h"
#include "platform/print/DeviceCaps.h"
#include "platform/print/PrinterDriver.h"

// Fills the search data with a printer's driver name, clearing it first so a failed lookup leaves
// an empty name behind.
bool CSearchData::GetSearchDataFromPrinter(const std::string& printer) {
  Clear();
  if (!platform::GetPrinterDriverName(printer, m_driverName)) {
    LogMessage(LOG_ERROR, nullptr, "OpenPrinter '%s' failed with %s.", printer.c_str(),
               platform::LastPrinterErrorText().c_str());
    return false;
  }
  return true;
}
