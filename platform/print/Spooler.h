// The print system as the client sees it: printers (CUPS destinations) with their properties and
// state, the default printer, and documents written to a printer. An interface, so that unit tests
// of logic can put an in-memory spooler behind it; the real one talks to CUPS.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/print/SpoolerEvents.h"
#include "platform/system/ProcessRun.h"
#include "platform/text/WinTypes.h"

namespace platform {

struct SpoolerPrinter {
  std::string name;
  std::string driver;    // printer-make-and-model
  std::string port;      // device-uri
  std::string comment;   // printer-info
  std::string location;  // printer-location
  DWORD status = 0;      // PRINTER_STATUS_* bits
  bool isRemote = false;  // a queue of a printer on another machine
};

// A job that a client run holds in the print system until its document is whole (see
// CupsSpooler), and that it never let go.
struct SpoolerHeldJob {
  int id = 0;
  std::string printer;
  // Its requesting user: as the run's record names it, else as the print system shows it or an
  // earlier version's mark named it; empty when none does.
  std::string owner;
  // The program whose run holds it, and that run; no run when it cannot be known.
  std::string program;
  std::optional<ProcessRun> run;
  // The job's mark as the print system shows it.
  std::string mark;
};

// One document being written to a printer. Destroying a document that was not finished cancels it:
// nothing truncated is ever printed.
class SpoolerDocument {
 public:
  virtual ~SpoolerDocument() = default;
  virtual bool Write(const void* data, std::size_t size) = 0;
  virtual bool Finish() = 0;
  virtual void Cancel() = 0;
  virtual int JobId() const = 0;
  // After a failed or cancelled document: false when the print system could not be told to
  // cancel the job. It then keeps the job held, and prints nothing of it.
  virtual bool CancelReached() const { return true; }
  // When the cancel did not reach it: true when the print system answered with a refusal, false
  // when it did not answer in time (it may still carry the cancel out). CancelFailure says what it
  // answered, or how long it was waited for.
  virtual bool CancelRefused() const { return false; }
  virtual std::string CancelFailure() const { return {}; }
  // After a Finish that succeeded: the hold its queue gives every job (job-hold-until) when the
  // print system refused to give it back to this job, which then stays held "indefinite" until an
  // operator releases it; empty when the job keeps its queue's hold. LostHoldAnswer is the print
  // system's answer.
  virtual std::string LostHold() const { return {}; }
  virtual std::string LostHoldAnswer() const { return {}; }
  // After a Finish that succeeded: the hold its queue keeps the job under (job-hold-until:
  // "indefinite" until an operator releases it, "evening", a time of day), empty when the job
  // prints now.
  virtual std::string QueueHold() const { return {}; }
  // When the run could keep no record of the job it holds: the path and the cause. Should the run
  // end before the job's end, no later start would know the job as its own to cancel.
  virtual std::string UnrecordedCause() const { return {}; }
};

class Spooler {
 public:
  virtual ~Spooler() = default;

  virtual std::vector<SpoolerPrinter> EnumPrinters() = 0;
  // Like EnumPrinters, but tells a print system whose printers could not be read (false: it did
  // not answer, or answered with an error) apart from one without printers (true with an empty
  // list), so that callers never take "could not be read" for "no printers".
  virtual bool TryEnumPrinters(std::vector<SpoolerPrinter>& printers) {
    printers = EnumPrinters();
    return true;
  }
  // Empty when there is no default printer, or when it cannot be read.
  virtual std::string GetDefaultPrinter() = 0;
  // The default printer (empty when there is none); false, `name` unchanged, when it could not be
  // read (no answer, or an error answer).
  virtual bool TryGetDefaultPrinter(std::string& name) {
    name = GetDefaultPrinter();
    return true;
  }
  virtual bool PrinterExists(const std::string& name) = 0;

  // Starts a document. `format` is a MIME type (application/vnd.cups-raw, application/pdf, ...);
  // `user` becomes the job's requesting user when not empty. nullptr on failure.
  virtual std::unique_ptr<SpoolerDocument> StartDocument(const std::string& printer,
                                                         const std::string& title,
                                                         const std::string& user,
                                                         const std::string& format,
                                                         const std::vector<std::pair<std::string, std::string>>& options = {}) = 0;

  // Whether the printer takes documents of the MIME type `format` (application/pdf, ...).
  virtual bool AcceptsFormat(const std::string& printer, const std::string& format) {
    return PrinterExists(printer);
  }

  // The driver (make and model) of one printer, asked now. False when the printer is unknown or
  // the print system does not answer.
  virtual bool GetPrinterDriver(const std::string& name, std::string& driver) {
    for (const SpoolerPrinter& p : EnumPrinters()) {
      if (p.name == name) {
        driver = p.driver;
        return true;
      }
    }
    return false;
  }

  // The jobs that are not completed, that a client run holds (or created and never gave a
  // document) and never let go. False (and no jobs) when the print system does not answer.
  virtual bool ListMarkedHeldJobs(std::vector<SpoolerHeldJob>& jobs) {
    jobs.clear();
    return true;
  }
  // Cancels such a job, and forgets what its run kept of it. False when the print system refused
  // it or did not answer.
  virtual bool CancelHeldJob(const SpoolerHeldJob& job) { return false; }

  // After a StartDocument of this thread that failed: what became of a job that its request had
  // created all the same (a creation whose answer did not come in time), in words for a log line;
  // empty when it had created none.
  virtual std::string LastStartLeftJob() { return {}; }

  // A new source of the print system's change events; null when the print system offers none.
  virtual std::unique_ptr<SpoolerEventSource> CreateEventSource() { return nullptr; }

  // Text of the last failure of this thread's spooler calls (for logs): the print system's status
  // and its meaning, or what happened instead of an answer; empty when none is known.
  virtual std::string LastErrorText() { return {}; }
  // The code of that failure ("IPP status 0x0506", or "errno 110" when no answer came); empty
  // when none is known.
  virtual std::string LastErrorCode() { return {}; }
  // The print system's status (PrintStatus.h) of this thread's last spooler call; 0 when none is
  // known.
  virtual int LastErrorStatus() { return 0; }
  // After a read of this thread that failed: true when the print system answered it with an
  // error, false when no answer came.
  virtual bool LastReadAnswered() { return false; }
  // Which scheduler the spooler talks to, and where that choice came from, for messages.
  virtual std::string SchedulerName() { return "the print system"; }
  // This thread's last failure in a sentence: "<scheduler> answered: <status and meaning>" or
  // "<scheduler> did not answer: <what happened>".
  std::string LastFailureText() {
    return SchedulerName() + (LastReadAnswered() ? " answered: " : " did not answer: ") + LastErrorText();
  }
};

// PRINTER_STATUS_* bits the server understands.
constexpr DWORD PRINTER_STATUS_PAUSED = 0x00000001;
constexpr DWORD PRINTER_STATUS_ERROR = 0x00000002;
constexpr DWORD PRINTER_STATUS_PENDING_DELETION = 0x00000004;
constexpr DWORD PRINTER_STATUS_PAPER_JAM = 0x00000008;
constexpr DWORD PRINTER_STATUS_PAPER_OUT = 0x00000010;
constexpr DWORD PRINTER_STATUS_MANUAL_FEED = 0x00000020;
constexpr DWORD PRINTER_STATUS_PAPER_PROBLEM = 0x00000040;
constexpr DWORD PRINTER_STATUS_OFFLINE = 0x00000080;
constexpr DWORD PRINTER_STATUS_IO_ACTIVE = 0x00000100;
constexpr DWORD PRINTER_STATUS_BUSY = 0x00000200;
constexpr DWORD PRINTER_STATUS_PRINTING = 0x00000400;
constexpr DWORD PRINTER_STATUS_OUTPUT_BIN_FULL = 0x00000800;
constexpr DWORD PRINTER_STATUS_NOT_AVAILABLE = 0x00001000;
constexpr DWORD PRINTER_STATUS_WAITING = 0x00002000;
constexpr DWORD PRINTER_STATUS_PROCESSING = 0x00004000;
constexpr DWORD PRINTER_STATUS_INITIALIZING = 0x00008000;
constexpr DWORD PRINTER_STATUS_WARMING_UP = 0x00010000;
constexpr DWORD PRINTER_STATUS_TONER_LOW = 0x00020000;
constexpr DWORD PRINTER_STATUS_NO_TONER = 0x00040000;
constexpr DWORD PRINTER_STATUS_PAGE_PUNT = 0x00080000;
constexpr DWORD PRINTER_STATUS_USER_INTERVENTION = 0x00100000;
constexpr DWORD PRINTER_STATUS_OUT_OF_MEMORY = 0x00200000;
constexpr DWORD PRINTER_STATUS_DOOR_OPEN = 0x00400000;
constexpr DWORD PRINTER_STATUS_SERVER_UNKNOWN = 0x00800000;
constexpr DWORD PRINTER_STATUS_POWER_SAVE = 0x01000000;

}  // namespace platform
