// The two reads of a printer every printer query is built from: Get-Printer-Attributes for named
// attributes, and the printer's PPD, each one request on the thread's scheduler connection, with a
// deadline of its own inside the caller's (SchedulerDeadline).
#pragma once

#include <cups/cups.h>

#include <cstddef>
#include <string>

namespace platform {

// Whether `printer` can be asked of the scheduler at all (ValidPrinterName); when not, the last
// printer error says so.
bool CheckPrinterName(const std::string& printer);

// Get-Printer-Attributes for the named attributes. Null (GetLastPrinterError set) when the printer
// is unknown or the scheduler did not answer.
ipp_t* GetPrinterAttributes(const std::string& printer, const char* const* attributes, std::size_t count);

// What tells from a Get-Printer-Attributes answer whether a printer was set up anew: its
// printer-config-change-time with its printer-make-and-model and device-uri (the answer must hold
// these three).
std::string ConfigurationKey(ipp_t* response);

// Fetches the printer's PPD from the scheduler (one request) into a temporary file that has no
// name any more; its descriptor, positioned at the start, or -1 when the printer has none
// (`missing` set) or the scheduler did not give it (GetLastPrinterError set).
int FetchPpd(const std::string& printer, bool& missing);

// The whole of a file from its current position (the descriptor stays open). False on a read error.
bool ReadWholeFile(int fd, std::string& bytes);

}  // namespace platform
