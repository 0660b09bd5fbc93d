// The spooler on CUPS (libcups): destinations are printers, documents are IPP jobs created with
// Create-Job and streamed with Send-Document, cancelled when they break off.
#pragma once

#include <cups/ipp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/print/HeldJobRecords.h"
#include "platform/print/Spooler.h"

namespace platform {

class CupsSpooler : public Spooler {
 public:
  // The job attribute that marks a job that a client run holds until its document is whole.
  static constexpr const char* kJobMarkAttribute = "qv-client-run";

  // Each job held until its document is whole is marked (when `program` is not empty) with a
  // random token in kJobMarkAttribute, which every local user may read and which tells nothing;
  // the token names the run's private record of the job (HeldJobRecords in `recordsDirectory`,
  // by default the user's). A later start finds by the two what a run of `program` that died in
  // the middle left held (or created without a document), and cancels it as its owner: the print
  // system may keep the owner of a job from other users, and let only the owner cancel it. The
  // release empties the mark and lets the job go as its queue would have (it prints, or waits under
  // the queue's own hold).
  explicit CupsSpooler(std::string program = {}, std::string recordsDirectory = HeldJobRecords::DefaultDirectory());

  std::vector<SpoolerPrinter> EnumPrinters() override;
  bool TryEnumPrinters(std::vector<SpoolerPrinter>& printers) override;
  std::string GetDefaultPrinter() override;
  bool TryGetDefaultPrinter(std::string& name) override;
  bool PrinterExists(const std::string& name) override;
  std::unique_ptr<SpoolerDocument> StartDocument(
      const std::string& printer, const std::string& title, const std::string& user,
      const std::string& format,
      const std::vector<std::pair<std::string, std::string>>& options = {}) override;
  bool AcceptsFormat(const std::string& printer, const std::string& format) override;
  // The marked jobs held "indefinite", as a run holds its jobs until it lets them go, and those
  // without a document; each with the run that its record (or an earlier version's mark) names.
  // The records of runs that have ended whose jobs are not among them are removed.
  bool ListMarkedHeldJobs(std::vector<SpoolerHeldJob>& jobs) override;
  // As the job's owner when the listing knows it, else as this process's user.
  bool CancelHeldJob(const SpoolerHeldJob& job) override;
  std::string LastStartLeftJob() override;
  std::string LastErrorText() override;
  std::string LastErrorCode() override;
  int LastErrorStatus() override;
  bool LastReadAnswered() override;
  bool GetPrinterDriver(const std::string& name, std::string& driver) override;
  std::unique_ptr<SpoolerEventSource> CreateEventSource() override;
  std::string SchedulerName() override;

  // PRINTER_STATUS_* bits for an IPP printer-state (3 idle, 4 processing, 5 stopped), its
  // printer-state-reasons keywords and its printer-is-accepting-jobs: a queue that refuses new
  // jobs is not available for printing.
  static DWORD MapPrinterStatus(int state, const std::vector<std::string>& reasons, bool accepting = true);
  // printer-is-accepting-jobs of a printer's attributes (true when it is missing).
  static bool AcceptsJobs(ipp_t* attributes);

 private:
  // None when jobs are not marked.
  const std::unique_ptr<const HeldJobRecords> m_records;
};

}  // namespace platform
