#include "platform/print/CupsSpooler.h"
#include "platform/print/SchedulerConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cups/cups.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <set>
#include <string_view>

#include "platform/print/CupsSubscription.h"
#include "platform/print/JobName.h"
#include "platform/print/PrinterOptions.h"

namespace platform {

namespace {

// What earlier versions put between the run and the job's owner in a job's mark.
constexpr const char* kLegacyMarkOwner = " for ";

// What the last failed start of the thread's document left at the scheduler (LastStartLeftJob).
thread_local std::string t_startLeftJob;

// The job-hold-until of a job that prints as soon as it can, and of one held until someone
// releases it.
constexpr const char* kNoHold = "no-hold";
constexpr const char* kIndefinite = "indefinite";

// The sender's user name as the job's requesting user, cleaned as every name of a job is. A job
// without a user name belongs to the process's own account; one whose name leaves nothing does
// not: it is anonymous.
std::string RequestingUser(const std::string& user) {
  if (user.empty()) return cupsUser();
  const std::string clean = CleanJobName(user);
  return clean.empty() ? kAnonymousJobUser : clean;
}

const char* const kPrinterAttributes[] = {
    "printer-name",       "printer-info",          "printer-location", "printer-make-and-model",
    "device-uri",         "printer-state",         "printer-state-reasons", "printer-type",
    "printer-is-accepting-jobs",
};

// Reads the printer groups of a CUPS-Get-Printers or Get-Printer-Attributes response.
std::vector<SpoolerPrinter> ParsePrinters(ipp_t* response) {
  std::vector<SpoolerPrinter> printers;
  ipp_attribute_t* attr = ippFirstAttribute(response);
  while (attr) {
    while (attr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) attr = ippNextAttribute(response);
    if (!attr) break;
    SpoolerPrinter printer;
    int state = IPP_PSTATE_IDLE;
    int type = 0;
    bool accepting = true;
    std::vector<std::string> reasons;
    for (; attr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response)) {
      const char* attrName = ippGetName(attr);
      if (!attrName) continue;
      std::string_view n(attrName);
      auto text = [&]() -> std::string {
        const char* s = ippGetString(attr, 0, nullptr);
        return s ? s : "";
      };
      if (n == "printer-name") printer.name = text();
      else if (n == "printer-info") printer.comment = text();
      else if (n == "printer-location") printer.location = text();
      else if (n == "printer-make-and-model") printer.driver = text();
      else if (n == "device-uri") printer.port = text();
      else if (n == "printer-state") state = ippGetInteger(attr, 0);
      else if (n == "printer-type") type = ippGetInteger(attr, 0);
      else if (n == "printer-is-accepting-jobs") accepting = ippGetBoolean(attr, 0) != 0;
      else if (n == "printer-state-reasons") {
        for (int i = 0; i < ippGetCount(attr); ++i) {
          if (const char* r = ippGetString(attr, i, nullptr)) reasons.emplace_back(r);
        }
      }
    }
    if (printer.name.empty()) continue;
    printer.status = CupsSpooler::MapPrinterStatus(state, reasons, accepting);
    printer.isRemote = (type & CUPS_PRINTER_REMOTE) != 0;
    printers.push_back(std::move(printer));
  }
  return printers;
}

bool Succeeded(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// Get-Printer-Attributes for one attribute; null when the printer is unknown or unreachable.
ipp_t* GetPrinterAttribute(const std::string& printer, const char* attribute) {
  if (!ValidPrinterName(printer)) return nullptr;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               PrinterUri(printer).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               attribute);
  ipp_t* response = DoSchedulerRequest(request, "/");
  if (response && !Succeeded(LastSchedulerStatus())) {
    ippDelete(response);
    response = nullptr;
  }
  return response;
}

// A request about one job on the job's printer by its owner (Cancel-Job, Hold-Job, ...); the caller
// adds what else it needs.
ipp_t* NewJobRequest(ipp_op_t op, const std::string& printerUri, int jobId, const std::string& user) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  return request;
}

// What became of a job request: carried out, refused (the scheduler answered with an error), or
// no answer came.
enum class Outcome { Done, Refused, NoAnswer };

// Sends a job request (taking it) on `http`, or on the thread's connection when null. Within the
// caller's deadline: a scheduler that does not answer fails the request instead of holding the
// caller. When carried out, `response` (when given) receives the answer, which the caller deletes;
// when refused, `answer` (when given) receives what the scheduler said.
Outcome SendJobRequest(http_t* http, ipp_t* request, ipp_t** response = nullptr, std::string* answer = nullptr) {
  ipp_t* got = http != nullptr ? DoSchedulerRequestOn(http, request, "/jobs/") : DoSchedulerRequest(request, "/jobs/");
  const bool done = got != nullptr && Succeeded(LastSchedulerStatus());
  // An HTTP refusal (not authorized, forbidden) is an answer too.
  const bool answered = LastSchedulerAnswered();
  if (!done && answered && answer != nullptr) *answer = LastSchedulerErrorText();
  if (done && response != nullptr) {
    *response = got;
  } else {
    ippDelete(got);
  }
  return done ? Outcome::Done : answered ? Outcome::Refused : Outcome::NoAnswer;
}

bool JobRequest(http_t* http, ipp_op_t op, const std::string& printerUri, int jobId, const std::string& user) {
  return SendJobRequest(http, NewJobRequest(op, printerUri, jobId, user)) == Outcome::Done;
}

// The job-hold-until the scheduler gave the new job: "no-hold", or the queue's own hold, such as
// "indefinite" on a queue where every job waits for an administrator's approval, "evening" or a
// time of day. False when the scheduler did not answer.
bool ReadQueueHold(http_t* http, const std::string& printerUri, int jobId, const std::string& user, std::string& hold) {
  ipp_t* request = NewJobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printerUri, jobId, user);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-hold-until");
  ipp_t* response = nullptr;
  if (SendJobRequest(http, request, &response) != Outcome::Done) return false;
  ipp_attribute_t* attr = ippFindAttribute(response, "job-hold-until", IPP_TAG_ZERO);
  const char* text = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
  // A scheduler that keeps no hold on its jobs lets them print.
  hold = text != nullptr && *text != '\0' ? text : kNoHold;
  ippDelete(response);
  return true;
}

// A job-hold-until value as the scheduler takes it back: the named holds ("indefinite", "evening",
// ...) are keywords, a time of day ("23:59") is a name, as is anything that is no keyword.
void AddHoldUntil(ipp_t* request, ipp_tag_t group, const std::string& hold) {
  const bool keyword = !hold.empty() && std::all_of(hold.begin(), hold.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  }) && (hold[0] < '0' || hold[0] > '9');
  ippAddString(request, group, keyword ? IPP_TAG_KEYWORD : IPP_TAG_NAME, "job-hold-until", nullptr, hold.c_str());
}

// Whether the job has ended without printing (cancelled or aborted).
bool JobEndedUnprinted(const std::string& printerUri, int jobId, const std::string& user) {
  ipp_t* request = NewJobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printerUri, jobId, user);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
  ipp_t* response = nullptr;
  if (SendJobRequest(nullptr, request, &response) != Outcome::Done) return false;
  ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
  const int state = attr != nullptr ? ippGetInteger(attr, 0) : 0;
  ippDelete(response);
  return state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED;
}

// A job not completed as a listing of the scheduler shows it to this process's user.
struct ListedJob {
  int id = 0;
  int state = 0;
  int documents = -1;  // number-of-documents; -1 when not shown
  std::string printer;
  std::string owner;  // empty when the scheduler keeps it from this user
  std::string hold;
  std::string mark;
};

// Get-Jobs of the jobs not completed on the printer of `printerUri` (every printer's for the
// server's URI). False when the scheduler did not answer or answered with an error.
bool ListJobs(const std::string& printerUri, std::vector<ListedJob>& jobs) {
  jobs.clear();
  static const char* const kJobAttributes[] = {"job-id",         "job-state",           "job-printer-uri",
                                               "job-originating-user-name", "job-hold-until", "number-of-documents",
                                               CupsSpooler::kJobMarkAttribute};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kJobAttributes) / sizeof(kJobAttributes[0])), nullptr, kJobAttributes);
  ipp_t* response = DoSchedulerRequest(request, "/");
  // A scheduler without jobs answers "not found".
  const ipp_status_t status = LastSchedulerStatus();
  const bool answered = (response != nullptr && Succeeded(status)) || status == IPP_STATUS_ERROR_NOT_FOUND;
  if (!answered) {
    ippDelete(response);
    return false;
  }
  ipp_attribute_t* attr = ippFirstAttribute(response);
  while (attr != nullptr) {
    while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_JOB) attr = ippNextAttribute(response);
    if (attr == nullptr) break;
    ListedJob job;
    for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_JOB; attr = ippNextAttribute(response)) {
      const char* attrName = ippGetName(attr);
      if (attrName == nullptr) continue;
      const std::string_view n(attrName);
      const char* text = ippGetString(attr, 0, nullptr);
      if (n == "job-id") job.id = ippGetInteger(attr, 0);
      else if (n == "job-state") job.state = ippGetInteger(attr, 0);
      else if (n == "number-of-documents") job.documents = ippGetInteger(attr, 0);
      else if (n == "job-originating-user-name" && text != nullptr) job.owner = text;
      else if (n == "job-hold-until" && text != nullptr) job.hold = text;
      else if (n == CupsSpooler::kJobMarkAttribute && text != nullptr) job.mark = text;
      else if (n == "job-printer-uri" && text != nullptr) {
        const std::string_view uri(text);
        job.printer = uri.substr(uri.rfind('/') + 1);
      }
    }
    if (job.id > 0) jobs.push_back(std::move(job));
  }
  ippDelete(response);
  return true;
}

// Cancel-Job after a failure: a clean-up with a deadline of its own, whatever is left of the
// request that failed. A job the scheduler has cancelled or aborted already (a cancel it carried
// out while its answer was lost) counts as cancelled. When refused, `answer` says why.
Outcome CancelJob(const std::string& printerUri, int jobId, const std::string& user, std::string& answer) {
  const SchedulerDeadline deadline(SchedulerDeadline::Kind::CleanUp);
  // The failure that led here stays the one told.
  const KeepSchedulerOutcome failure;
  const Outcome outcome = SendJobRequest(nullptr, NewJobRequest(IPP_OP_CANCEL_JOB, printerUri, jobId, user), nullptr, &answer);
  if (outcome == Outcome::Refused && LastSchedulerStatus() == IPP_STATUS_ERROR_NOT_POSSIBLE &&
      JobEndedUnprinted(printerUri, jobId, user))
    return Outcome::Done;
  return outcome;
}

// How a document's job is let go once its document is whole.
struct JobRelease {
  // Held at its creation by the document (not by the job's own options): released at the end.
  bool heldByUs = false;
  // It carries the run's mark, which goes with the release: the token of the run's record of it.
  bool marked = false;
  std::string token;
  // The job-hold-until the queue gave the job: what the release restores.
  std::string holdUntil = kNoHold;
};

// The job is held before its document and released only once the document has arrived whole:
// the scheduler takes a connection that ends in the middle of a document for the document's end,
// and would print the part it got before a cancel reaches it. A held job that fails is cancelled,
// and should the cancel never arrive, it stays held rather than print half.
class CupsDocument : public SpoolerDocument {
 public:
  CupsDocument(http_t* http, int jobId, std::string printerUri, std::string resource, std::string user,
               JobRelease release, const HeldJobRecords* records, std::string unrecorded)
      : http_(http), jobId_(jobId), printerUri_(std::move(printerUri)), resource_(std::move(resource)),
        user_(std::move(user)), release_(std::move(release)), records_(records), unrecorded_(std::move(unrecorded)) {}
  ~CupsDocument() override {
    if (!finished_) Cancel();
  }

  bool Write(const void* data, std::size_t size) override {
    if (!http_) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // cupsWriteRequestData takes an int length. A piece is never empty: an empty chunk would
      // end the document.
      std::size_t piece = size > (1u << 20) ? (1u << 20) : size;
      const bool written = httpIsEncrypted(http_) ? cupsWriteRequestData(http_, p, piece) == HTTP_STATUS_CONTINUE
                                                  : WriteChunk(p, piece);
      if (!written) {
        NoteSchedulerSendFailure(http_);
        Cancel();
        return false;
      }
      p += piece;
      size -= piece;
    }
    return true;
  }

  bool Finish() override {
    if (!http_) return false;
    // The answer to the document and the release are one request, with one deadline.
    const SchedulerDeadline deadline;
    BindToDeadline(http_);
    // No answer within the time-out is a failure too (the last error may still be an old success).
    ipp_t* response = cupsGetResponse(http_, resource_.c_str());
    const bool answered = Succeeded(NoteSchedulerAnswer(http_, response)) && response != nullptr;
    ippDelete(response);
    if (!answered || (release_.heldByUs && !Release())) {
      Cancel();
      return false;
    }
    Forget();
    httpClose(http_);
    http_ = nullptr;
    finished_ = true;
    return true;
  }

  void Cancel() override {
    if (finished_) return;
    finished_ = true;
    if (http_) {
      httpClose(http_);
      http_ = nullptr;
    }
    cancel_ = CancelJob(printerUri_, jobId_, user_, cancelFailure_);
    // A job whose cancel did not reach the print system stays held: a later start cancels it.
    if (cancel_ == Outcome::Done) Forget();
    if (cancel_ == Outcome::NoAnswer) {
      char text[64];
      std::snprintf(text, sizeof text, "no answer within %d s", kSchedulerTimeoutMs / 1000);
      cancelFailure_ = text;
    }
  }

  int JobId() const override { return jobId_; }
  bool CancelReached() const override { return cancel_ == Outcome::Done; }
  bool CancelRefused() const override { return cancel_ == Outcome::Refused; }
  std::string CancelFailure() const override { return cancelFailure_; }
  std::string LostHold() const override { return lostHold_; }
  std::string LostHoldAnswer() const override { return lostHoldAnswer_; }
  std::string UnrecordedCause() const override { return unrecorded_; }
  std::string QueueHold() const override { return queueHold_; }

 private:
  // The job is no longer the run's to clean up after: its record goes.
  void Forget() {
    if (release_.marked) records_->Remove(release_.token);
  }

  // Lets the job go as its queue would have: it prints, or it waits under the queue's own hold (an
  // administrator's approval, a time of day), exactly as a job that came whole would. Its mark goes
  // as the job is let go: a job let go is no longer this run's to cancel, whoever holds it later.
  // A hold the scheduler refuses to take back leaves the job held "indefinite", as the scheduler
  // keeps a job of lp on that queue, without its mark (LostHold): nothing cancels it later, and
  // an operator releases it. False when the job could not be let go.
  bool Release() {
    const std::string& hold = release_.holdUntil;
    std::string refusal;
    Outcome outcome;
    if (hold == kNoHold || hold == kIndefinite) {
      // One request: the hold the job keeps is the one it has ("indefinite"), or none.
      outcome = SetHoldAndUnmark(hold, &refusal);
    } else {
      // Only Hold-Job gives the job the queue's hold as its job-hold-until (Set-Job-Attributes
      // sets the time but leaves the job showing "indefinite", which a restart of the scheduler
      // then takes at its word). The job is no longer held "indefinite" by this run from here
      // on: should the run end before the mark goes, a later start leaves it alone.
      ipp_t* request = NewJobRequest(IPP_OP_HOLD_JOB, printerUri_, jobId_, user_);
      AddHoldUntil(request, IPP_TAG_OPERATION, hold);
      outcome = SendJobRequest(http_, request, nullptr, &refusal);
      // A job that has printed already (its hold was over at once) cannot be changed any more.
      if (outcome == Outcome::Done && release_.marked) SetHoldAndUnmark({}, nullptr);
    }
    if (outcome == Outcome::Done && hold != kNoHold) queueHold_ = hold == kIndefinite || StillHeld() ? hold : "";
    if (outcome != Outcome::Refused || hold == kNoHold) return outcome == Outcome::Done;
    // The job keeps the hold it was created with; only the mark goes.
    if (release_.marked && SetHoldAndUnmark({}, nullptr) != Outcome::Done) return false;
    lostHold_ = hold;
    lostHoldAnswer_ = refusal;
    queueHold_ = kIndefinite;  // What the job now waits under, until an operator releases it.
    return true;
  }

  // Whether the job waits under its queue's hold: a hold whose time has come lets it go at once.
  // A job whose state cannot be read is taken to wait as its hold says.
  bool StillHeld() {
    ipp_t* request = NewJobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printerUri_, jobId_, user_);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = nullptr;
    if (SendJobRequest(http_, request, &response) != Outcome::Done) return true;
    ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    const bool held = attr == nullptr || ippGetInteger(attr, 0) == IPP_JSTATE_HELD;
    ippDelete(response);
    return held;
  }

  // Set-Job-Attributes: the job-hold-until `hold` (none when empty; "no-hold" releases the job),
  // then the mark taken away. The scheduler carries out the attributes in order and stops at one it
  // refuses: the mark stays on a job whose hold was refused.
  Outcome SetHoldAndUnmark(const std::string& hold, std::string* refusal) {
    ipp_t* request = NewJobRequest(IPP_OP_SET_JOB_ATTRIBUTES, printerUri_, jobId_, user_);
    if (!hold.empty()) AddHoldUntil(request, IPP_TAG_JOB, hold);
    if (release_.marked)
      ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, CupsSpooler::kJobMarkAttribute, nullptr, "");
    return SendJobRequest(http_, request, nullptr, refusal);
  }

  // One chunk of the request's body (its size line, the data and the line end) in one call on
  // the socket; the library's own write would take three, each after a wait for the socket.
  // What the library still holds of the request goes first. A send that makes no progress for
  // kSchedulerTimeoutMs fails the chunk, as the library's wait would.
  bool WriteChunk(const char* data, std::size_t size) {
    const int fd = httpGetFd(http_);
    if (!flushed_) {
      if (httpFlushWrite(http_) < 0) return false;
      const timeval limit{kSchedulerTimeoutMs / 1000, (kSchedulerTimeoutMs % 1000) * 1000};
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return false;
      flushed_ = true;
    }
    char line[24];
    const int lineSize = std::snprintf(line, sizeof line, "%zx\r\n", size);
    static const char kEnd[] = "\r\n";
    iovec parts[3] = {{line, static_cast<std::size_t>(lineSize)},
                      {const_cast<char*>(data), size},
                      {const_cast<char*>(kEnd), 2}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    while (message.msg_iovlen > 0) {
      const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      std::size_t left = static_cast<std::size_t>(sent);
      while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
        left -= message.msg_iov->iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen > 0) {
        message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
        message.msg_iov->iov_len -= left;
      }
    }
    return true;
  }

  http_t* http_;
  int jobId_;
  std::string printerUri_;
  std::string resource_;
  std::string user_;
  const JobRelease release_;
  const HeldJobRecords* const records_;
  const std::string unrecorded_;
  bool finished_ = false;
  Outcome cancel_ = Outcome::Done;
  std::string cancelFailure_;
  std::string lostHold_;
  std::string lostHoldAnswer_;
  std::string queueHold_;
  bool flushed_ = false;  // the library's buffer is sent and the socket's send time-out set
};

// After a Create-Job whose answer did not come: cancels the job that carries `token`, should the
// scheduler have made it, and says so (LastStartLeftJob). True when it was cancelled; otherwise the
// run's record of it stays, so that a later start cancels a job that the scheduler makes later
// still (it may take the request after the client gave up on it).
bool CancelUnansweredJob(const std::string& printerUri, const std::string& owner, const std::string& token) {
  const SchedulerDeadline deadline(SchedulerDeadline::Kind::CleanUp);
  // The failure that led here stays the one told.
  const KeepSchedulerOutcome failure;
  std::vector<ListedJob> listed;
  if (!ListJobs(printerUri, listed)) {
    t_startLeftJob = "whether it made the job all the same could not be told (" + LastSchedulerErrorText() +
                     "); a later start cancels such a job";
    return false;
  }
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const ListedJob& job) { return job.mark == token; });
  if (found == listed.end()) return false;
  std::string answer;
  const Outcome cancel = CancelJob(printerUri, found->id, owner, answer);
  const std::string job = "spooler job " + std::to_string(found->id);
  if (cancel == Outcome::Done) {
    t_startLeftJob = job + " that it made all the same, without a document, was cancelled";
    return true;
  }
  t_startLeftJob = job + " that it made all the same, without a document, could not be cancelled (" +
                   (cancel == Outcome::NoAnswer ? std::string("no answer") : answer) + "); a later start cancels it";
  return false;
}

}  // namespace

CupsSpooler::CupsSpooler(std::string program, std::string recordsDirectory)
    : m_records(program.empty() ? nullptr
                                : std::make_unique<const HeldJobRecords>(std::move(recordsDirectory), std::move(program))) {}

bool CupsSpooler::AcceptsJobs(ipp_t* attributes) {
  ipp_attribute_t* attr = ippFindAttribute(attributes, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  return attr == nullptr || ippGetBoolean(attr, 0) != 0;
}

DWORD CupsSpooler::MapPrinterStatus(int state, const std::vector<std::string>& reasons, bool accepting) {
  DWORD status = 0;
  if (!accepting) status |= PRINTER_STATUS_NOT_AVAILABLE;
  if (state == IPP_PSTATE_STOPPED) status |= PRINTER_STATUS_PAUSED;
  if (state == IPP_PSTATE_PROCESSING) status |= PRINTER_STATUS_PRINTING;
  struct Rule {
    const char* keyword;
    DWORD bits;
  };
  static const Rule kRules[] = {
      {"paused", PRINTER_STATUS_PAUSED},
      {"moving-to-paused", PRINTER_STATUS_PAUSED},
      {"media-empty", PRINTER_STATUS_PAPER_OUT},
      {"media-needed", PRINTER_STATUS_PAPER_OUT},
      {"media-jam", PRINTER_STATUS_PAPER_JAM},
      {"input-tray-missing", PRINTER_STATUS_PAPER_PROBLEM},
      {"offline", PRINTER_STATUS_OFFLINE},
      {"shutdown", PRINTER_STATUS_OFFLINE},
      {"door-open", PRINTER_STATUS_DOOR_OPEN},
      {"cover-open", PRINTER_STATUS_DOOR_OPEN},
      {"interlock-open", PRINTER_STATUS_DOOR_OPEN},
      {"toner-low", PRINTER_STATUS_TONER_LOW},
      {"marker-supply-low", PRINTER_STATUS_TONER_LOW},
      {"developer-low", PRINTER_STATUS_TONER_LOW},
      {"toner-empty", PRINTER_STATUS_NO_TONER},
      {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
      {"developer-empty", PRINTER_STATUS_NO_TONER},
      {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
      {"spool-area-full", PRINTER_STATUS_OUT_OF_MEMORY},
      {"timed-out", PRINTER_STATUS_NOT_AVAILABLE},
      {"connecting-to-device", PRINTER_STATUS_WAITING},
      {"warming-up", PRINTER_STATUS_WARMING_UP},
      {"sleep", PRINTER_STATUS_POWER_SAVE},
      {"standby", PRINTER_STATUS_POWER_SAVE},
      {"deleting", PRINTER_STATUS_PENDING_DELETION},
      {"other", PRINTER_STATUS_ERROR},
  };
  for (const std::string& full : reasons) {
    std::string_view reason(full);
    bool isError = false;
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
      if (reason.size() > suffix.size() && reason.substr(reason.size() - suffix.size()) == suffix) {
        isError = suffix == "-error";
        reason.remove_suffix(suffix.size());
        break;
      }
    }
    bool known = false;
    for (const Rule& rule : kRules) {
      if (reason == rule.keyword) {
        status |= rule.bits;
        known = true;
      }
    }
    if (!known && isError) status |= PRINTER_STATUS_ERROR;
  }
  return status;
}

std::vector<SpoolerPrinter> CupsSpooler::EnumPrinters() {
  std::vector<SpoolerPrinter> printers;
  TryEnumPrinters(printers);
  return printers;
}

bool CupsSpooler::TryEnumPrinters(std::vector<SpoolerPrinter>& printers) {
  printers.clear();
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kPrinterAttributes) / sizeof(kPrinterAttributes[0])),
                nullptr, kPrinterAttributes);
  ipp_t* response = DoSchedulerRequest(request, "/");
  // A scheduler without printers answers "not found". An error status (a scheduler that restarts
  // or is short of resources) tells nothing of its printers, no more than no answer at all.
  const ipp_status_t status = LastSchedulerStatus();
  const bool read = response != nullptr && Succeeded(status);
  if (read) printers = ParsePrinters(response);
  ippDelete(response);
  return read || status == IPP_STATUS_ERROR_NOT_FOUND;
}

namespace {

// The server's default destination, asked for by its name alone (a list reply asks for the
// current printer each time, and the answers with every attribute cost milliseconds). False when
// the scheduler did not answer or answered with an error; "not found" is no default (empty).
bool ReadServerDefault(std::string& name) {
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = DoSchedulerRequest(request, "/");
  const ipp_status_t status = LastSchedulerStatus();
  const bool read = response != nullptr && Succeeded(status);
  std::string found;
  if (read) {
    ipp_attribute_t* attr = ippFindAttribute(response, "printer-name", IPP_TAG_ZERO);
    const char* text = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
    if (text != nullptr) found = text;
  }
  ippDelete(response);
  if (!read && status != IPP_STATUS_ERROR_NOT_FOUND) return false;
  name = found;
  return true;
}

}  // namespace

std::string CupsSpooler::GetDefaultPrinter() {
  std::string name;
  TryGetDefaultPrinter(name);
  return name;
}

bool CupsSpooler::TryGetDefaultPrinter(std::string& name) {
  const SchedulerDeadline deadline;
  // The user's choice (LPDEST, PRINTER, lpoptions) first, then the server's default.
  if (!MayHaveUserDefaultPrinter()) return ReadServerDefault(name);
  http_t* http = SchedulerConnection();
  cups_dest_t* dest = http != nullptr ? cupsGetNamedDest(http, nullptr, nullptr) : nullptr;
  if (dest == nullptr) {
    // The client library tells no failure of the scheduler apart from a destination that does
    // not exist: the scheduler's answer for its own default tells which it was.
    std::string server;
    if (!ReadServerDefault(server)) return false;
    name.clear();
    return true;
  }
  name = dest->name != nullptr ? dest->name : "";
  cupsFreeDests(1, dest);
  return true;
}

bool CupsSpooler::PrinterExists(const std::string& name) {
  ipp_t* response = GetPrinterAttribute(name, "printer-name");
  ippDelete(response);
  return response != nullptr;
}

bool CupsSpooler::AcceptsFormat(const std::string& printer, const std::string& format) {
  ipp_t* response = GetPrinterAttribute(printer, "document-format-supported");
  bool accepted = false;
  if (response) {
    if (ipp_attribute_t* attr =
            ippFindAttribute(response, "document-format-supported", IPP_TAG_MIMETYPE)) {
      for (int i = 0; i < ippGetCount(attr) && !accepted; ++i) {
        const char* s = ippGetString(attr, i, nullptr);
        accepted = s && format == s;
      }
    }
  }
  ippDelete(response);
  return accepted;
}

std::unique_ptr<SpoolerDocument> CupsSpooler::StartDocument(
    const std::string& printer, const std::string& title, const std::string& user,
    const std::string& format, const std::vector<std::pair<std::string, std::string>>& options) {
  t_startLeftJob.clear();
  if (!ValidPrinterName(printer)) return nullptr;
  const std::string uri = PrinterUri(printer);
  const std::string owner = RequestingUser(user);
  const std::string name = CleanJobName(title);
  const std::string resource = "/printers/" + printer;

  // Creating the job and opening its document is one request, with one deadline. One connection
  // per document: the document's data streams over it.
  const SchedulerDeadline deadline;
  http_t* http = OpenSchedulerConnection();
  if (!http) return nullptr;

  ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               owner.c_str());
  if (!name.empty())
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  cups_option_t* cupsOptions = nullptr;
  int count = 0;
  for (const auto& [name, value] : options)
    count = cupsAddOption(name.c_str(), value.c_str(), count, &cupsOptions);
  // Held until the document is whole (see CupsDocument), unless the job asks for a hold itself.
  JobRelease release;
  release.heldByUs = cupsGetOption("job-hold-until", count, cupsOptions) == nullptr;
  cupsEncodeOptions2(request, count, cupsOptions, IPP_TAG_JOB);
  cupsFreeOptions(count, cupsOptions);
  // Should this run die before the release, a later start knows the job by its mark and its record,
  // and cancels it as its owner: the print system may keep the job's owner from other users. The
  // mark itself tells nobody anything.
  std::string unrecorded;
  if (release.heldByUs && m_records) {
    release.token = m_records->Add(printer, owner, unrecorded);
    release.marked = !release.token.empty();
  }
  if (release.marked)
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, kJobMarkAttribute, nullptr, release.token.c_str());
  // The record of a job that never came about, or that was cancelled, goes.
  const auto forget = [&] {
    if (release.marked) m_records->Remove(release.token);
  };

  ipp_t* response = DoSchedulerRequestOn(http, request, resource.c_str());
  int jobId = 0;
  if (response && Succeeded(LastSchedulerStatus())) {
    if (ipp_attribute_t* attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
      jobId = ippGetInteger(attr, 0);
  }
  ippDelete(response);
  if (jobId <= 0) {
    const bool answered = LastSchedulerAnswered();
    httpClose(http);
    // A creation whose answer did not come may have made the job all the same, without a document:
    // the scheduler would keep it for a quarter of an hour.
    if (!answered && release.marked) {
      if (CancelUnansweredJob(uri, owner, release.token)) forget();
    } else {
      forget();
    }
    return nullptr;
  }
  // The hold comes once the job is known: a job whose creation was never answered has no document
  // and is ended by the scheduler, while a job created held would wait for ever. The queue's own
  // hold is read before the job's hold replaces it: the release restores it.
  if (release.heldByUs && (!ReadQueueHold(http, uri, jobId, owner, release.holdUntil) ||
                           !JobRequest(http, IPP_OP_HOLD_JOB, uri, jobId, owner))) {
    httpClose(http);
    std::string answer;
    if (CancelJob(uri, jobId, owner, answer) == Outcome::Done) forget();
    return nullptr;
  }

  request = ippNewRequest(IPP_OP_SEND_DOCUMENT);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               owner.c_str());
  if (!name.empty())
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               format.empty() ? CUPS_FORMAT_RAW : format.c_str());
  ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  BindToDeadline(http);
  http_status_t status = cupsSendRequest(http, request, resource.c_str(), CUPS_LENGTH_VARIABLE);
  ippDelete(request);
  if (status != HTTP_STATUS_CONTINUE) NoteSchedulerAnswer(http, nullptr);
  // The data that follows may take as long as it needs while it flows.
  BindToProgress(http);
  // The document object owns the connection from here on; it cancels the job when it is
  // destroyed unfinished.
  auto document = std::make_unique<CupsDocument>(http, jobId, uri, resource, owner, std::move(release),
                                                 m_records.get(), std::move(unrecorded));
  if (status != HTTP_STATUS_CONTINUE) return nullptr;
  return document;
}

bool CupsSpooler::ListMarkedHeldJobs(std::vector<SpoolerHeldJob>& jobs) {
  jobs.clear();
  std::vector<ListedJob> listed;
  if (!ListJobs("ipp://localhost/", listed)) return false;
  std::set<std::string> kept;
  for (ListedJob& found : listed) {
    // A run holds its jobs "indefinite" until it lets them go; a marked job under another hold was
    // being let go (under its queue's hold) when its run ended. A job without a document is one
    // whose creation was not answered, or whose run ended before it was held: nothing to print.
    const bool held = found.state == IPP_JSTATE_HELD && found.hold == kIndefinite;
    if (found.mark.empty() || found.printer.empty() || (!held && found.documents != 0)) continue;
    SpoolerHeldJob job;
    job.id = found.id;
    job.printer = found.printer;
    job.mark = found.mark;
    if (HeldJobRecords::IsToken(found.mark)) {
      const std::optional<HeldJobRecord> record = m_records ? m_records->Find(found.mark) : std::nullopt;
      // A token that names no record of this account, or one of another printer's job, is no
      // job of this account's runs.
      if (!record || record->printer != found.printer) continue;
      kept.insert(found.mark);
      job.program = record->program;
      job.run = record->run;
      job.owner = record->owner;
    } else {
      // Earlier versions marked a job with the program and the run, in words, and then with the
      // owner; the job's owner as the scheduler shows it comes first.
      std::string_view mark(found.mark);
      if (const std::size_t at = mark.find(kLegacyMarkOwner); at != std::string_view::npos) {
        job.owner = CleanJobName(mark.substr(at + std::strlen(kLegacyMarkOwner)));
        mark = mark.substr(0, at);
      }
      if (!found.owner.empty()) job.owner = found.owner;
      const std::size_t blank = mark.find(' ');
      if (blank == std::string_view::npos) continue;
      job.program = std::string(mark.substr(0, blank));
      job.run = ProcessRun::Parse(mark.substr(blank + 1));
    }
    jobs.push_back(std::move(job));
  }
  if (m_records) m_records->RemoveEndedExcept(kept);
  return true;
}

bool CupsSpooler::CancelHeldJob(const SpoolerHeldJob& job) {
  if (!ValidPrinterName(job.printer) || job.id <= 0) return false;
  if (!JobRequest(nullptr, IPP_OP_CANCEL_JOB, PrinterUri(job.printer), job.id,
                  job.owner.empty() ? std::string(cupsUser()) : job.owner))
    return false;
  if (m_records) m_records->Remove(job.mark);
  return true;
}

std::string CupsSpooler::LastStartLeftJob() { return t_startLeftJob; }

bool CupsSpooler::GetPrinterDriver(const std::string& name, std::string& driver) {
  ipp_t* response = GetPrinterAttribute(name, "printer-make-and-model");
  if (!response) return false;
  ipp_attribute_t* attr = ippFindAttribute(response, "printer-make-and-model", IPP_TAG_ZERO);
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  driver = text ? text : "";
  ippDelete(response);
  return true;
}

std::unique_ptr<SpoolerEventSource> CupsSpooler::CreateEventSource() {
  return std::make_unique<CupsSubscription>();
}

std::string CupsSpooler::SchedulerName() {
  const std::string where = SchedulerAddress();
  const char* env = std::getenv("CUPS_SERVER");
  if (env && *env) return "the CUPS scheduler " + where + " (from CUPS_SERVER)";
  if (where[0] == '/') return "the CUPS scheduler at the socket " + where;
  return "the CUPS scheduler " + where + " (client.conf or the default; CUPS_SERVER is not set)";
}

std::string CupsSpooler::LastErrorText() { return LastSchedulerErrorText(); }
std::string CupsSpooler::LastErrorCode() { return LastSchedulerErrorCode(); }

int CupsSpooler::LastErrorStatus() { return LastSchedulerStatus(); }
bool CupsSpooler::LastReadAnswered() { return LastSchedulerAnswered(); }

}  // namespace platform
