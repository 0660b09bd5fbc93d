// The local output of one raw job: finds the printer that the server's printer ID names, streams
// the job's decompressed blocks into a spooler document, or, for PDF and PostScript data, into an
// output file that the output queue prints later. One per server connection; jobs one after
// another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/memory/SharedOwner.h"
#include "jobs/output/PrintFile.h"
#include "jobs/output/PrintOutput.h"
#include "jobs/protocol/ClientContext.h"
#include "platform/print/SchedulerDeadline.h"
#include "platform/print/Spooler.h"
#include "platform/text/WinTypes.h"

class CFilePrintQueue;

// True when "%PDF" occurs within the first 7 bytes (8-bit text ending at the first NUL).
bool IsPdfData(const BYTE* data, UINT length);
// Offset behind the first CR LF within `length`, or -1 when there is none.
long FindLineEnd(const BYTE* data, UINT length);

class CPrinterObj : public IPrintOutput {
 public:
  enum JobType { JOB_TYPE_SPOOLER = 0, JOB_TYPE_PDF = 2, JOB_TYPE_PS = 3 };

  // The printers, the "AppPrinter" switch, the spooler and the queue of finished output files
  // come from `context` (copied: the object may outlive the connection that made it, while the
  // core's objects the context points to outlive it); it has a spooler and a file queue.
  explicit CPrinterObj(const CClientContext& context);
  ~CPrinterObj() override;
  CPrinterObj(const CPrinterObj&) = delete;
  CPrinterObj& operator=(const CPrinterObj&) = delete;

  // "TryImpersonification": a job is started at the print system in its user's name (as its
  // requesting user) when the user can be impersonated; otherwise, and with the switch off, it is
  // the client's own.
  void SetTryImpersonation(BOOL on) { m_bTryImpersonation = on; }

  // Prepares a job. `user` and `document` (UTF-8) replace the stored names when not null. 0; -1
  // when no printer matches or it cannot be opened; 13 for a job type other than 0 and 3; else the
  // error of creating the output file.
  int OpenPrintStream(int printerId, const char* user, const char* document, int jobType) override;
  // Writes one decompressed block; `first` marks the job's first block, `last` its final one.
  int WritePrintStream(const BYTE* data, UINT length, BOOL last, BOOL first) override;
  // Ends the job's output. A spooler document that did not get its last block is cancelled; a
  // file job's output file is closed and queued for printing when its last block was written,
  // else deleted.
  void ClosePrintStream() override;
  // Throws the job away: a started spooler document is cancelled, an output file deleted.
  void AbortPrintStream() override;
  PrintJobTarget GetJobTarget() const override;

  int OpenPrinterWithID();
  static const char* GetPreferredRawMode();
  DWORD PrintBuff(const BYTE* data, UINT length, BOOL last);
  DWORD StartPrintToFormat(int type);
  DWORD StripPsMarker(const BYTE*& data, UINT& length);
  DWORD HandOverPrintFile();
  BOOL ClosePrinterHandle();
  // Logs a failed document whose cancel did not reach the print system (it refused, or did not
  // answer in time), in one line that begins with `why`.
  void ReportUnreachedCancel(const platform::SpoolerDocument& doc, const char* why = "");
  // Why the print system did not open `printer` or start a document on it, after the call failed.
  std::string RefusalText(const std::string& printer);

  const std::string& GetPrinterName() const { return m_strPrinterName; }
  int GetPrinterID() const { return m_nPrinterID; }

 private:
  int WriteBlock(const BYTE* data, UINT length, BOOL last, BOOL first);

  // An open printer: its name and the document being written to it.
  struct PrinterHandle {
    std::string name;
    std::unique_ptr<platform::SpoolerDocument> document;
  };
  // The close function of the printer handle: lets the printer go with whatever document it still
  // holds (ClosePrinterHandle cancels that one first).
  static void ClosePrinter(PrinterHandle* printer);

  std::string m_strDocument;
  std::string m_strUser;
  CWinHandle<PrinterHandle*, &CPrinterObj::ClosePrinter> m_hPrinter;
  std::string m_strPrinterName;
  int m_nPrinterID = 0;
  // OpenPrintStream has looked the printer up (it may not have found it).
  BOOL m_bLookedUp = FALSE;
  BOOL m_bNotStarted = TRUE;
  // Finding the job's printer and starting its document at the print system is one request: the
  // calls to the scheduler it takes end, all together, by this time.
  platform::SchedulerDeadline::Clock::time_point m_startBy;
  int m_nJobType = JOB_TYPE_SPOOLER;
  CPrintFile m_OutputFile;
  std::string m_strPageRegion;

  const CClientContext m_context;
  platform::Spooler& m_spooler;
  CFilePrintQueue& m_queue;
  int m_nSpoolerJobId = 0;
  // Bytes of the current job written without error.
  std::uint64_t m_nBytesWritten = 0;
  // The hold the queue keeps the finished spooler job under; empty when it prints at once.
  std::string m_strQueueHold;
  // The job's last block has been written without error.
  BOOL m_bLastWritten = FALSE;
  BOOL m_bTryImpersonation = FALSE;
};
