// The connection of the calling thread to the CUPS scheduler: opened on first use, kept open for
// every later request of the thread, and opened again when it broke or when the thread now names
// another scheduler. Every wait on it gives up after kSchedulerTimeoutMs, so a scheduler that hangs
// fails the request instead of the caller.
#pragma once

#include <cups/cups.h>

#include <string>

namespace platform {

constexpr int kSchedulerTimeoutMs = 5000;

// The thread's connection; nullptr (cupsLastError set) when the scheduler cannot be reached.
http_t* SchedulerConnection();

// A connection of its own to the scheduler (for one document's data), with the same time-outs:
// the connect and every later wait give up after kSchedulerTimeoutMs. nullptr when it cannot be
// opened. The caller closes it with httpClose.
http_t* OpenSchedulerConnection();

// Sends the IPP request on the thread's connection and returns the answer (null on failure,
// cupsLastError set). A connection that broke since its last use is opened again and the request
// sent once more. Takes ownership of `request`, as cupsDoRequest does.
ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource);

// Whether CUPS could have a printer of this name (no separators, quotes, blanks or controls).
bool ValidPrinterName(const std::string& name);
// The printer's URI on the scheduler.
std::string PrinterUri(const std::string& name);

// Closes the thread's connection (the next request opens a new one).
void CloseSchedulerConnection();

}  // namespace platform
