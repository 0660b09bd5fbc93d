#include "printers/tickets/SearchData.h"

#include "foundation/log/DebugLog.h"
#include "platform/print/DeviceCaps.h"
#include "platform/print/PrinterDriver.h"

bool CSearchData::GetSearchDataFromPrinter(const std::string& printer) {
  Clear();
  if (!platform::GetPrinterDriverName(printer, m_driverName)) {
    LogMessage(LOG_ERROR, nullptr, "OpenPrinter '%s' failed with error %u.", printer.c_str(),
               platform::GetLastPrinterError());
    return false;
  }
  return true;
}
