// The connection of the calling thread to the CUPS scheduler: opened on first use, kept open for
// every later request of the thread, and opened again when it broke or when the thread now names
// another scheduler. Every request ends by its deadline (SchedulerDeadline): the connect, the
// sending, the wait for the answer and a second attempt on a new connection together, so a
// scheduler that hangs fails the request instead of the caller.
#pragma once

#include <cups/cups.h>

#include <string>

#include "platform/print/SchedulerDeadline.h"

namespace platform {

// The thread's connection; nullptr when the scheduler cannot be reached by the deadline.
http_t* SchedulerConnection();

// A connection of its own to the scheduler (for one document's data), opened by the deadline.
// Its waits end by the calling thread's deadline (BindToDeadline) until the caller binds them to
// progress. nullptr when it cannot be opened. The caller closes it with httpClose.
http_t* OpenSchedulerConnection();

// The waits on the connection end at the calling thread's deadline; outside a deadline, each wait
// gives up after kSchedulerTimeoutMs without an answer.
void BindToDeadline(http_t* http);
// Each wait on the connection gives up after kSchedulerTimeoutMs without progress, however long
// the transfer takes in all (a document's data).
void BindToProgress(http_t* http);

// Sends the IPP request on the thread's connection within a deadline of its own (inside the
// caller's) and returns the answer (null on failure, LastSchedulerStatus set). A connection that
// broke since its last use is opened again and the request sent once more. Takes ownership of
// `request`, as cupsDoRequest does.
ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource);

// The IPP status of the thread's last DoSchedulerRequest: the scheduler's (cupsLastError), or
// IPP_STATUS_ERROR_SERVICE_UNAVAILABLE when the request could not be sent before its deadline.
ipp_status_t LastSchedulerStatus();
// Whether the thread's last DoSchedulerRequest got an answer from the scheduler, whatever its
// status.
bool LastSchedulerAnswered();

// Whether CUPS could have a printer of this name (no separators, quotes, blanks or controls).
bool ValidPrinterName(const std::string& name);
// The printer's URI on the scheduler.
std::string PrinterUri(const std::string& name);

// Closes the thread's connection (the next request opens a new one).
void CloseSchedulerConnection();

}  // namespace platform
