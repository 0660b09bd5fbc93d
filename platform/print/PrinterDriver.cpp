/*
 * Finds a printer's driver name, from the gathered description when one holds the printer, else
 * from the scheduler's destination entry.
 */
#include "platform/print/PrinterDriver.h"

#include <cups/cups.h>

#include "platform/print/DeviceCaps.h"
#include "platform/print/SchedulerConnection.h"
#include "platform/text/WinTypes.h"

namespace platform {

bool GetPrinterDriverName(const std::string& printer, std::string& driver) {
  driver.clear();
  // Inside a gather of the printer its description has it already.
  if (PrinterInfo2 info; GetGatheredPrinterInfo(printer, info)) {
    driver = info.driver;
    return true;
  }
  const SchedulerDeadline deadline;
  http_t* http = SchedulerConnection();
  if (http == nullptr) {
    SetLastPrinterError(ERROR_NOT_READY);
    return false;
  }
  cups_dest_t* dest = cupsGetNamedDest(http, printer.c_str(), nullptr);
  if (dest == nullptr) {
    // The scheduler's answer is noted before the error is set; a null destination always ends as
    // ERROR_INVALID_PRINTER_NAME.
    NoteSchedulerAnswer(http, nullptr);
    SetLastPrinterError(ERROR_INVALID_PRINTER_NAME);
    return false;
  }
  const char* model = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
  // A destination without printer-make-and-model still succeeds, with an empty driver name.
  driver = model != nullptr ? model : "";
  cupsFreeDests(1, dest);
  return true;
}

}  // namespace platform
