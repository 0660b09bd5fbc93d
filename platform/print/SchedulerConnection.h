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

// The scheduler's address as the messages name it: its socket, or host and port ("?" when the
// client library names none).
std::string SchedulerAddress();

// The thread's connection; nullptr when the scheduler cannot be reached by the deadline
// (LastSchedulerErrorText says why).
http_t* SchedulerConnection();

// A connection of its own to the scheduler (for one document's data), opened by the deadline.
// Its waits end by the calling thread's deadline (BindToDeadline) until the caller binds them to
// progress. nullptr when it cannot be opened (LastSchedulerErrorText says why). The caller closes
// it with httpClose.
http_t* OpenSchedulerConnection();

// The waits on the connection end at the calling thread's deadline (the client library's own wait
// of up to a second for an interim answer aside); outside a deadline, each wait gives up after
// kSchedulerTimeoutMs without an answer. An answer that comes slowly but by the deadline is an
// answer; the wait for the rest of an answer whose head has come may reach past the deadline, by
// at most twice the time the deadline left at the binding.
void BindToDeadline(http_t* http);
// Each wait on the connection gives up after kSchedulerTimeoutMs without progress, however long
// the transfer takes in all (a document's data).
void BindToProgress(http_t* http);

// Sends the IPP request on the thread's connection within a deadline of its own (inside the
// caller's) and returns the answer (null on failure; LastSchedulerStatus and
// LastSchedulerErrorText tell what became of it). A connection that
// broke since its last use is opened again and the request sent once more. Takes ownership of
// `request`, as cupsDoRequest does.
ipp_t* DoSchedulerRequest(ipp_t* request, const char* resource);

// Sends the IPP request on `http`, a connection of the caller's (OpenSchedulerConnection), by the
// thread's deadline, and notes what became of it as DoSchedulerRequest does. Takes ownership of
// `request`.
ipp_t* DoSchedulerRequestOn(http_t* http, ipp_t* request, const char* resource);
// Notes what became of a request the caller sent on `http` itself: `response` is its answer, null
// when none came. Returns the status (LastSchedulerStatus).
ipp_status_t NoteSchedulerAnswer(http_t* http, ipp_t* response);
// Notes that sending on `http` failed: its error, else the caller's errno right after the failed
// send (a send time-out is a time-out).
void NoteSchedulerSendFailure(http_t* http);

// The IPP status of the thread's last request to the scheduler: the scheduler's (cupsLastError),
// or IPP_STATUS_ERROR_SERVICE_UNAVAILABLE when the request could not be sent before its deadline.
ipp_status_t LastSchedulerStatus();
// Whether the thread's last request got an answer from the scheduler, whatever its status.
bool LastSchedulerAnswered();
// What became of the thread's last request, in words for a log line: the scheduler's message with
// its status and the status's meaning when it answered with an error ("Destination "Q" is not
// accepting jobs (IPP status 0x0506 server-error-not-accepting-jobs)"), else what happened
// instead: no answer within the time-out, or the connection's errno with its text, naming the
// scheduler's address. Empty after a request that succeeded.
std::string LastSchedulerErrorText();
// The code of that failure: "IPP status 0x0506" when the scheduler answered, "errno 111" (110 for
// a time-out) when it did not; empty after a request that succeeded.
std::string LastSchedulerErrorCode();

// What a request to the scheduler came to.
struct SchedulerOutcome {
  enum class Kind { Succeeded, Answered, NotResolved, NotConnected, TimedOut, Broke };
  Kind kind = Kind::Succeeded;
  ipp_status_t status = IPP_STATUS_OK;
  std::string message;  // the scheduler's status message
  int error = 0;        // the connection's errno
  std::string where;    // the scheduler's address, when no connection came about
};

// Keeps what the thread's last request came to across the requests of a clean-up (a cancel after
// a failure): the failure stays the one the thread tells.
class KeepSchedulerOutcome {
 public:
  KeepSchedulerOutcome();
  ~KeepSchedulerOutcome();
  KeepSchedulerOutcome(const KeepSchedulerOutcome&) = delete;
  KeepSchedulerOutcome& operator=(const KeepSchedulerOutcome&) = delete;

 private:
  SchedulerOutcome m_saved;
};

// Whether CUPS could have a printer of this name (no separators, quotes, blanks or controls).
bool ValidPrinterName(const std::string& name);
// The printer's URI on the scheduler.
std::string PrinterUri(const std::string& name);

// Closes the thread's connection (the next request opens a new one).
void CloseSchedulerConnection();

}  // namespace platform
