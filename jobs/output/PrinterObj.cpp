/*
 * Carries one raw job from the protocol to the print system. OpenPrintStream looks up the printer
 * and picks the path. A spooler job writes each block into a print-system document started on the
 * first block. A PDF or PostScript job writes into an output file that ClosePrintStream closes and
 * queues for the file printers. The first block can switch the path by its content: a PDF
 * signature or a #QVOGPS marker line turns the job into a file job. m_nJobType, m_hPrinter and
 * m_OutputFile hold the job between calls, and GetJobTarget reports where the output went.
 */
#include "jobs/output/PrinterObj.h"

#include <chrono>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "jobs/output/FilePrintQueue.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/output/QVFilePrintable.h"
#include "jobs/output/UserImpersonation.h"
#include "platform/print/PrintStatus.h"
#include "platform/system/TempDir.h"
#include "platform/text/TextConv.h"

namespace {

const char kModule[] = "PrinterObj";
const char kRawFormat[] = "application/vnd.cups-raw";
const char kDefaultDocument[] = "Quorvane Job";

}  // namespace

// Looks for "%PDF" starting anywhere in the first 7 bytes and stops at a NUL: "\n%PDF-1" is PDF
// (offset 1), and fewer than 4 bytes never are.
bool IsPdfData(const BYTE* data, UINT length) {
  if (!data) return false;
  std::size_t n = length < 7 ? length : 7;
  const void* nul = std::memchr(data, 0, n);
  if (nul) n = static_cast<std::size_t>(static_cast<const BYTE*>(nul) - data);
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    if (std::memcmp(data + i, "%PDF", 4) == 0) return true;
  }
  return false;
}

// Returns the offset just past the first CR LF, or -1: "ab\r\nc" gives 4, and a bare LF does not
// count.
long FindLineEnd(const BYTE* data, UINT length) {
  for (UINT i = 0; i + 1 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') return static_cast<long>(i) + 2;
  }
  return -1;
}

// The context's spooler and file print queue are dereferenced here, so both must be set and
// outlive this object.
CPrinterObj::CPrinterObj(const CClientContext& context)
    : m_context(context), m_spooler(*m_context.spooler), m_queue(*m_context.filePrintQueue) {}

CPrinterObj::~CPrinterObj() {
  // A document that did not get its last block is cancelled, never ended.
  ClosePrinterHandle();
  // An output file that was never handed over is half a job: it goes.
  if (m_OutputFile.IsOpen()) m_OutputFile.DiscardPrintFile();
}

int CPrinterObj::OpenPrintStream(int printerId, const char* user, const char* document,
                                 int jobType) {
  if (user) m_strUser = user;
  if (document) m_strDocument = document;
  m_bNotStarted = TRUE;
  // Whatever the previous job left unfinished does not reach the printer.
  ClosePrinterHandle();
  if (m_OutputFile.IsOpen()) m_OutputFile.DiscardPrintFile();
  m_strPageRegion.clear();
  m_nSpoolerJobId = 0;
  m_nBytesWritten = 0;
  m_strQueueHold.clear();
  m_bLastWritten = FALSE;
  // A job whose printer is not found reports none, not the previous job's.
  m_nPrinterID = printerId;
  m_strPrinterName.clear();
  // Set even when the lookup below fails, so the job's line reports "no printer found" with the
  // requested ID instead of "not opened".
  m_bLookedUp = TRUE;
  // The deadline starts here and PrintBuff reuses m_startBy, so the lookup and the start of the
  // document share one scheduler deadline.
  m_startBy = platform::SchedulerDeadline::Clock::now() + std::chrono::milliseconds(platform::kSchedulerTimeoutMs);
  const platform::SchedulerDeadline deadline(m_startBy);

  int foundId = 0;
  std::string name;
  // -1 when no printer list is set or no printer matches the ID.
  if (!m_context.printers || !m_context.printers->FindPrinterForJob(printerId, foundId, name)) return -1;
  m_nPrinterID = foundId;
  m_strPrinterName = name;
  m_nJobType = jobType;

  switch (jobType) {
    case JOB_TYPE_SPOOLER:
      return OpenPrinterWithID();
    case JOB_TYPE_PS:
      return static_cast<int>(StartPrintToFormat(JOB_TYPE_PS));
    default:
      LogMessage(LOG_ERROR, kModule, "Unexpected job type: %d", jobType);
      m_nJobType = JOB_TYPE_SPOOLER;
      return ERROR_INVALID_DATA;
  }
}

int CPrinterObj::OpenPrinterWithID() {
  // Only checks that the queue exists; the print-system document itself starts on the first block,
  // in PrintBuff.
  if (!m_spooler.PrinterExists(m_strPrinterName)) {
    LogMessage(LOG_ERROR, kModule, "OpenPrinterWithID: Error in OpenPrinter(%s): %s", m_spooler.LastErrorCode().c_str(),
               RefusalText(m_strPrinterName).c_str());
    m_hPrinter.Release();
    return -1;
  }
  m_hPrinter.Reset(new PrinterHandle{m_strPrinterName, nullptr});
  LogMessage(LOG_INFO, kModule,
             "OpenPrinterWithID: Printer:>> %s with ID:>> %d has been successfully Opened",
             m_strPrinterName.c_str(), m_nPrinterID);
  return 0;
}

const char* CPrinterObj::GetPreferredRawMode() {
  // The print system passes raw documents to the device unchanged, whatever the driver.
  return "RAW";
}

int CPrinterObj::WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) {
  const int result = WriteBlock(data, length, last, first);
  // Counts the block's full length, marker lines included, because StripPsMarker shortens only
  // WriteBlock's own copies of data and length.
  if (result == 0) m_nBytesWritten += length;
  return result;
}

int CPrinterObj::WriteBlock(const BYTE* data, UINT length, BOOL last, BOOL first) {
  if (first) {
    // PDF detection runs only when the configuration turns the application printer on; otherwise
    // PDF data stays on the job's current path.
    if (m_context.config && m_context.config->IsAppPrinterOn() && IsPdfData(data, length)) {
      LogMessage(LOG_INFO, kModule, "PDF document detected");
      if (DWORD result = StartPrintToFormat(JOB_TYPE_PDF)) return static_cast<int>(result);
    }
    // Runs on every first block, after the PDF check, and acts only when the data begins with the
    // #QVOGPS marker.
    if (DWORD result = StripPsMarker(data, length)) return static_cast<int>(result);
  }
  switch (m_nJobType) {
    case JOB_TYPE_SPOOLER:
      return static_cast<int>(PrintBuff(data, length, last));
    case JOB_TYPE_PDF:
    case JOB_TYPE_PS: {
      int result = m_OutputFile.WritePrintFile(data, length);
      // Only a successful write of the last block marks the file complete; ClosePrintStream
      // deletes any file without this mark.
      m_bLastWritten = last && result == 0 ? TRUE : FALSE;
      return result;
    }
    default:
      LogMessage(LOG_ERROR, kModule, "Unexpected job type: %d", m_nJobType);
      return ERROR_INVALID_DATA;
  }
}

DWORD CPrinterObj::StripPsMarker(const BYTE*& data, UINT& length) {
  static const char kMarker[] = "#QVOGPS";
  static const char kSecond[] = "%!QVOGPS";
  // kMarker is compared over its 7 characters; data that is shorter or does not start with it
  // passes unchanged.
  if (!data || length < 7 || std::memcmp(data, kMarker, 7) != 0) return 0;
  LogMessage(LOG_INFO, kModule, "PS document detected");
  // A spooler or PDF job becomes a PostScript file job; a job that is already of that type keeps
  // its file.
  if (m_nJobType != JOB_TYPE_PS) {
    if (DWORD result = StartPrintToFormat(JOB_TYPE_PS)) return result;
  }
  long end = FindLineEnd(data, length);
  // Without a CR LF in this block, the marker line stays in the data and no page region is read.
  if (end < 0) {
    LogMessage(LOG_ERROR, kModule,
               "did not find the end of first line of #QVOGPS data. line is not removed!");
    return 0;
  }
  // " PageRegion=<value>" on the first line; the value ends at CR, LF, a blank or the line's end.
  const std::size_t lineLength = static_cast<std::size_t>(end);
  const std::string line(reinterpret_cast<const char*>(data), lineLength);
  m_strPageRegion.clear();
  // Example: for "#QVOGPS PageRegion=A4\r\n", start falls just after '=' and stop at the CR, so
  // the page region is "A4", passed through AnsiToUtf8.
  std::size_t key = line.find(" PageRegion=");
  if (key != std::string::npos) {
    std::size_t start = key + std::strlen(" PageRegion=");
    std::size_t stop = line.find_first_of("\r\n ", start);
    if (stop == std::string::npos) stop = line.size();
    m_strPageRegion = platform::AnsiToUtf8(std::string_view(line).substr(start, stop - start));
  }
  data += lineLength;
  length -= static_cast<UINT>(lineLength);
  // The second line is dropped only when more than 8 bytes remain and they begin with %!QVOGPS.
  if (length > 8 && std::memcmp(data, kSecond, 8) == 0) {
    long second = FindLineEnd(data, length);
    if (second >= 0) {
      data += second;
      length -= static_cast<UINT>(second);
    } else {
      LogMessage(LOG_INFO, kModule,
                 "did not find the end of second line (%%!QVOGPS data)... second line not removed");
    }
  }
  return 0;
}

DWORD CPrinterObj::StartPrintToFormat(int type) {
  // A spooler job gives up its printer handle first, which cancels any document already started.
  if (m_nJobType == JOB_TYPE_SPOOLER) ClosePrintStream();
  const char* extension = type == JOB_TYPE_PDF ? "pdf" : type == JOB_TYPE_PS ? "ps" : nullptr;
  if (!extension) {
    LogMessage(LOG_ERROR, kModule, "unexpected job type for print to format: incoming type = %d",
               type);
    return ERROR_INVALID_DATA;
  }
  // A job that already writes an output file (a PostScript job whose data turns out to be PDF)
  // gives up that file: one job, one output file.
  if (m_OutputFile.IsOpen()) m_OutputFile.DiscardPrintFile();
  // The type switches before the file exists, so a failure below leaves the job on the file path
  // with no open file.
  m_nJobType = type;
  const std::string directory = platform::GetClientTempPath();
  const std::string& document = m_strDocument.empty() ? std::string(kDefaultDocument)
                                                      : m_strDocument;
  LogMessage(LOG_INFO, kModule, "Temp directory %s with document <%s.%s>", directory.c_str(),
             document.c_str(), extension);
  if (directory.empty()) {
    LogMessage(LOG_ERROR, kModule, "no private temporary directory for the output file");
    return ERROR_PATH_NOT_FOUND;
  }
  DWORD result = m_OutputFile.CreatePrintFile(document, directory, extension);
  // Only PDF output is checked against the formats the printer takes; PostScript files are created
  // without that check.
  if (result == 0 && type == JOB_TYPE_PDF &&
      !CPrintFile::HasRegisteredApplication(m_spooler, m_strPrinterName, extension)) {
    LogMessage(LOG_ERROR, kModule, "no application registered for <%s> file type.", extension);
    // The job fails: its file must not be printed later.
    m_OutputFile.DiscardPrintFile();
    return ERROR_PATH_NOT_FOUND;
  }
  return result;
}

DWORD CPrinterObj::PrintBuff(const BYTE* data, UINT length, BOOL last) {
  PrinterHandle* const printer = m_hPrinter.IsValid() ? m_hPrinter.GetHandle() : nullptr;
  // The first spooler write of a job starts its document; a failed start leaves m_bNotStarted set,
  // so the next block tries again.
  if (m_bNotStarted) {
    if (printer == nullptr) {
      LogMessage(LOG_ERROR, kModule, "DoWritePrinter called but no printer is opened");
      return ERROR_INVALID_HANDLE;
    }
    const char* const datatype = GetPreferredRawMode();
    const std::string& document = m_strDocument.empty() ? std::string(kDefaultDocument)
                                                        : m_strDocument;
    const platform::SchedulerDeadline deadline(m_startBy);
    // The job is its user's at the print system while the user is impersonated, else the
    // client's own.
    CUserImpersonation impersonation;
    // The user's name goes to the print system only when impersonation is tried, a user is known
    // and Impersonate succeeds; otherwise the user passed is empty.
    const BOOL asUser = m_bTryImpersonation && !m_strUser.empty() ? impersonation.Impersonate(m_strUser) : FALSE;
    printer->document = m_spooler.StartDocument(printer->name, document, asUser ? m_strUser : std::string(), kRawFormat);
    // The impersonation covers only the start of the document.
    impersonation.RevertImpersonation();
    if (!printer->document) {
      // The print system's answer tells a queue that is gone from one that is not ready.
      const bool gone =
          m_spooler.LastReadAnswered() && m_spooler.LastErrorStatus() == platform::kPrintStatusNotFound;
      LogMessage(LOG_ERROR, kModule, "PrintBuff: Error in StartDocPrinter(%s) with '%s': %s",
                 m_spooler.LastErrorCode().c_str(), datatype, RefusalText(printer->name).c_str());
      if (const std::string left = m_spooler.LastStartLeftJob(); !left.empty())
        LogMessage(LOG_WARNING, kModule, "StartDocPrinter on '%s' was not answered: %s", printer->name.c_str(),
                   left.c_str());
      // Example: an answered request with the not-found status gives ERROR_INVALID_PRINTER_NAME; a
      // refusal for any other reason, or no answer at all, gives ERROR_NOT_READY.
      return gone ? ERROR_INVALID_PRINTER_NAME : ERROR_NOT_READY;
    }
    // Kept for the job's line in the log, also when later writes fail.
    m_nSpoolerJobId = printer->document->JobId();
    if (const std::string cause = printer->document->UnrecordedCause(); !cause.empty())
      LogMessage(LOG_WARNING, kModule,
                 "spooler job %d of '%s' is held until its document is whole, but no record of it could be kept (%s): "
                 "should the client end before the job's end, no later start cancels it",
                 m_nSpoolerJobId, printer->name.c_str(), cause.c_str());
    m_bNotStarted = FALSE;
  }
  // After a failed write or a finished document the document is gone, so any further block of the
  // job fails here.
  if (printer == nullptr || !printer->document) {
    LogMessage(LOG_ERROR, kModule, "DoWritePrinter called but no printer is opened");
    return ERROR_INVALID_HANDLE;
  }
  platform::SpoolerDocument& doc = *printer->document;
  // An empty block writes nothing, so an empty last block still finishes the document.
  if (length > 0 && !doc.Write(data, length)) {
    LogMessage(LOG_ERROR, kModule, "PrintBuff: Error in WritePrinter(%s) on \"%s\": %s", m_spooler.LastErrorCode().c_str(),
               m_strPrinterName.c_str(), m_spooler.LastFailureText().c_str());
    // Nothing truncated is printed: the document is cancelled, not ended.
    doc.Cancel();
    ReportUnreachedCancel(doc);
    printer->document.reset();
    return ERROR_WRITE_FAULT;
  }
  if (last) {
    bool ended = doc.Finish();
    // A document that did not end gets the same cancel report as one after a failed write.
    if (!ended) ReportUnreachedCancel(doc);
    if (ended && !doc.LostHold().empty())
      LogMessage(LOG_WARNING, kModule,
                 "spooler job %d of '%s' stays held \"indefinite\": the print system refused to hold it until \"%s\" "
                 "as its queue holds every job (%s); release it with: lp -i %d -H resume",
                 doc.JobId(), m_strPrinterName.c_str(), doc.LostHold().c_str(), doc.LostHoldAnswer().c_str(),
                 doc.JobId());
    if (ended) m_strQueueHold = doc.QueueHold();
    // Released whether or not it ended, so ClosePrinterHandle later finds no document and cancels
    // nothing.
    printer->document.reset();
    if (!ended) {
      LogMessage(LOG_ERROR, kModule, "PrintBuff: Error in EndDocPrinter(%s) on \"%s\": %s",
                 m_spooler.LastErrorCode().c_str(), m_strPrinterName.c_str(), m_spooler.LastFailureText().c_str());
      return ERROR_WRITE_FAULT;
    }
  }
  return 0;
}

// Turns the spooler's last answer into log text: when the print system answered, the status picks
// a queue-specific message, and when it did not, the request's failure text is used.
std::string CPrinterObj::RefusalText(const std::string& printer) {
  if (m_spooler.LastReadAnswered()) {
    const int status = m_spooler.LastErrorStatus();
    const std::string meaning = " (" + platform::PrintStatusText(status) + ")";
    if (status == platform::kPrintStatusNotAccepting) return "the queue \"" + printer + "\" does not accept jobs" + meaning;
    if (status == platform::kPrintStatusNotFound) return "the queue \"" + printer + "\" does not exist" + meaning;
    return "the print system refused the job for \"" + printer + "\": " + m_spooler.LastErrorText();
  }
  return m_spooler.LastFailureText();
}

// Silent when the cancel reached the print system; otherwise it writes one error line, prefixed by
// why, that tells a refused cancel from an unanswered one and names the command that removes the
// job.
void CPrinterObj::ReportUnreachedCancel(const platform::SpoolerDocument& doc, const char* why) {
  if (doc.CancelReached()) return;
  if (doc.CancelRefused()) {
    LogMessage(LOG_ERROR, kModule,
               "%sspooler job %d of '%s' could not be cancelled: the print system refused (%s); it keeps the "
               "job held and prints nothing of it (remove it with: cancel %d)",
               why, doc.JobId(), m_strPrinterName.c_str(), doc.CancelFailure().c_str(), doc.JobId());
    return;
  }
  // The cancel may still reach the print system once it answers again.
  LogMessage(LOG_ERROR, kModule,
             "%sspooler job %d of '%s' could not be cancelled in time: the print system did not answer (%s); "
             "while it keeps the job held it prints nothing of it (if the job is still there, remove it "
             "with: cancel %d)",
             why, doc.JobId(), m_strPrinterName.c_str(), doc.CancelFailure().c_str(), doc.JobId());
}

void CPrinterObj::ClosePrintStream() {
  // A spooler job that got its last block has no document left, so this only releases the handle;
  // a document still present is cancelled there.
  if (m_nJobType == JOB_TYPE_SPOOLER) {
    ClosePrinterHandle();
    return;
  }
  if (!m_bLastWritten) {
    // Half a file is never printed.
    if (m_OutputFile.IsOpen())
      LogMessage(LOG_ERROR, kModule, "output file <%s> incomplete, deleted",
                 m_OutputFile.GetPrintFileName().c_str());
    m_OutputFile.DiscardPrintFile();
    return;
  }
  // Closed before the hand-over, so the next OpenPrintStream, which discards only an open file,
  // leaves this file to the queue.
  m_OutputFile.ClosePrintFile();
  HandOverPrintFile();
}

void CPrinterObj::AbortPrintStream() {
  // DiscardPrintFile deletes only a file that is still open; the type goes back to spooler before
  // the handle is closed.
  if (m_nJobType != JOB_TYPE_SPOOLER) {
    m_OutputFile.DiscardPrintFile();
    m_nJobType = JOB_TYPE_SPOOLER;
  }
  ClosePrinterHandle();
}

PrintJobTarget CPrinterObj::GetJobTarget() const {
  PrintJobTarget target;
  target.lookedUp = m_bLookedUp != FALSE;
  target.printerId = m_nPrinterID;
  target.printerName = m_strPrinterName;
  target.spoolerJobId = m_nSpoolerJobId;
  // Any file job counts as a queued file here, even before its file was handed over.
  target.queuedFile = m_nJobType == JOB_TYPE_PDF || m_nJobType == JOB_TYPE_PS;
  target.bytes = m_nBytesWritten;
  target.queueHold = m_strQueueHold;
  return target;
}

DWORD CPrinterObj::HandOverPrintFile() {
  const std::string& path = m_OutputFile.GetPrintFileName();
  // The path is empty after a failed or discarded file, and then nothing is queued.
  if (path.empty()) return ERROR_FILE_INVALID;
  // The file's job is started in its user's name as a spooler job is.
  const std::string user = m_bTryImpersonation ? m_strUser : std::string();
  // The queue takes ownership of the printable; this object keeps only the path.
  if (m_nJobType == JOB_TYPE_PDF)
    m_queue.QueuePrintFile(std::make_unique<CQVFilePrntPDF>(m_spooler, path, m_strPrinterName, user));
  else if (m_nJobType == JOB_TYPE_PS)
    m_queue.QueuePrintFile(std::make_unique<CQVFilePrntPS>(m_spooler, path, m_strPrinterName,
                                                           m_strPageRegion, user));
  else
    return ERROR_INVALID_DATA;
  return 0;
}

// Frees a handle allocated by OpenPrinterWithID.
void CPrinterObj::ClosePrinter(PrinterHandle* printer) { delete printer; }

BOOL CPrinterObj::ClosePrinterHandle() {
  // Even without a handle the job type goes back to spooler, so a file job's type is reset too,
  // while its output file is left as it is.
  if (!m_hPrinter.IsValid()) {
    m_nJobType = JOB_TYPE_SPOOLER;
    return FALSE;
  }
  PrinterHandle* const printer = m_hPrinter.GetHandle();
  // A document still present did not get its last block, because PrintBuff resets it both after
  // finishing and after a failed write.
  if (printer->document) {
    // One line, once the print system's answer is known.
    printer->document->Cancel();
    if (printer->document->CancelReached()) {
      LogMessage(LOG_ERROR, kModule, "job ended before its last block; spooler job %d cancelled",
                 printer->document->JobId());
    } else {
      ReportUnreachedCancel(*printer->document, "job ended before its last block; ");
    }
  }
  m_hPrinter.Release();
  m_nJobType = JOB_TYPE_SPOOLER;
  return TRUE;
}
