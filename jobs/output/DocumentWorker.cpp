/*
 * Runs a raw job's steps against the print output, either inline or on a thread that takes them
 * from a queue guarded by a mutex. Execute opens the stream, writes a block and then closes or
 * aborts the stream, setting m_ended once no further step may run. EndJob stores the final result;
 * when the connection has already left a report through FinishApart, EndJob writes that report's
 * line instead of delivering the result. Abort and Stop set a flag that the thread checks between
 * steps, and ReportThrownAway completes a left report when the job is thrown away.
 */
#include "jobs/output/DocumentWorker.h"

#include <utility>

#include "foundation/log/DebugLog.h"
#include "platform/text/WinTypes.h"

CDocumentWorker::CDocumentWorker(std::shared_ptr<IPrintOutput> output)
    : m_output(std::move(output)), m_threaded(false) {}

CDocumentWorker::CDocumentWorker(std::shared_ptr<IPrintOutput> output, Deliver deliver)
    : m_output(std::move(output)), m_threaded(true), m_deliver(std::move(deliver)) {}

CDocumentWorker::~CDocumentWorker() = default;

void CDocumentWorker::Run(Step step, Done done) {
  if (!m_threaded) {
    Result result;
    // Once the job has ended, an inline step fails at once with ERROR_INVALID_HANDLE and the
    // output is not touched.
    if (m_ended) {
      result.error = ERROR_INVALID_HANDLE;
    } else {
      result = Execute(step);
      // The inline result still goes to `done`, even when EndJob has also written a report line.
      if (m_ended) EndJob(result);
    }
    done(std::move(result));
    return;
  }
  // The step joins the queue and the thread is woken; `done` runs later, through m_deliver.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_steps.push_back({std::move(step), std::move(done)});
  m_wake.notify_one();
}

std::size_t CDocumentWorker::TakeQuietSteps() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::size_t steps = m_quietSteps;
  m_quietSteps = 0;
  return steps;
}

void CDocumentWorker::AskForNotice(std::function<void()> notice) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notice = std::move(notice);
}

void CDocumentWorker::Abort() {
  if (!m_threaded) {
    // The output is touched only while a stream is open and the job has not ended, so a second
    // Abort does nothing.
    if (!m_ended && m_opened && m_output) m_output->AbortPrintStream();
    m_ended = true;
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The thread sees the flag at its next wait, after the step in progress; steps still queued then
  // are never run.
  m_abort = true;
  m_wake.notify_one();
}

void CDocumentWorker::FinishApart(CJobReport report) {
  std::optional<Result> final;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the job still runs, the report is kept for EndJob to write. Otherwise the job has
    // already ended, and the line is written here from the stored result.
    if (!m_final) {
      m_report = std::move(report);
      return;
    }
    final = m_final;
  }
  // The job ended before its connection went, which had not taken the result yet.
  WriteLine(report, *final);
}

void CDocumentWorker::WriteLine(CJobReport& report, const Result& result) {
  report.SetTarget(result.target);
  // Example: error 0 gives the output's result text, ERROR_CANCELLED gives the stopped-first text,
  // and any other error gives "failed".
  report.Finish(result.error == 0                 ? CJobReport::OutputResult(result.target).c_str()
                : result.error == ERROR_CANCELLED ? CJobReport::kStoppedFirst
                                                  : "failed");
}

bool CDocumentWorker::EndJob(const Result& result) {
  std::optional<CJobReport> report;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_final is set and the report taken under one lock, so either FinishApart stored its report
    // before this point and EndJob writes the line, or FinishApart sees m_final and writes it
    // itself; never both.
    m_final = result;
    report.swap(m_report);
  }
  if (!report) return true;
  WriteLine(*report, result);
  return false;
}

void CDocumentWorker::ReportThrownAway() {
  std::optional<CJobReport> report;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    report.swap(m_report);
  }
  if (!report) return;
  // The job never reached its end, so the line gets the stopped-first text with the target the
  // output has so far.
  report->SetTarget(m_output->GetJobTarget());
  report->Finish(CJobReport::kStoppedFirst);
}

bool CDocumentWorker::Stop(bool evenApart) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A worker that holds a report is finishing apart and is left to run unless `evenApart` is
    // set.
    if (m_report && !evenApart) return false;
  }
  Abort();
  return true;
}

bool CDocumentWorker::AbortRequested() {
  // An inline worker has no abort flag; Abort ends it directly.
  if (!m_threaded) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_abort;
}

CDocumentWorker::Result CDocumentWorker::Execute(Step& step) {
  Result result;
  if (step.open) {
    result.error = m_output->OpenPrintStream(step.printerId, step.hasUser ? step.user.c_str() : nullptr,
                                             step.hasDocument ? step.document.c_str() : nullptr, step.jobType);
    if (result.error != 0) {
      result.openFailed = true;
      // The stream was never opened, so m_opened stays false and a later abort has nothing to
      // cancel.
      m_ended = true;
      result.target = m_output->GetJobTarget();
      return result;
    }
    m_opened = true;
    if (AbortRequested()) {
      // The service stops, or the connection went, while the printer was being opened.
      m_output->AbortPrintStream();
      m_ended = true;
      result.error = ERROR_CANCELLED;
      result.target = m_output->GetJobTarget();
      return result;
    }
  }
  result.error = m_output->WritePrintStream(step.block.Get(), step.size, step.last, step.first);
  // Back to the job's pool, to be used again for a later packet.
  step.block.Release();
  if (result.error != 0) {
    // Nothing of a job that broke off reaches a printer.
    m_output->AbortPrintStream();
    m_ended = true;
  } else if (step.last) {
    // The whole job has come: it is ended, also when a stop came meanwhile.
    m_output->ClosePrintStream();
    m_ended = true;
  }
  result.target = m_output->GetJobTarget();
  return result;
}

void CDocumentWorker::ThreadMain() {
  for (;;) {
    Pending pending;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Wakes when a step is queued or an abort arrives; an abort wins even when steps are still
      // queued.
      m_wake.wait(lock, [this] { return m_abort || !m_steps.empty(); });
      if (m_abort) break;
      pending = std::move(m_steps.front());
      m_steps.pop_front();
    }
    Result result = Execute(pending.step);
    const bool ended = m_ended;
    // A job that finishes apart writes its line here; its result goes to no connection.
    if (ended && !EndJob(result)) return;
    // An ended job's thread returns right after its delivery, since no further step may run.
    if (ended || result.error != 0 || pending.step.open || pending.step.first || pending.step.last) {
      m_deliver([done = std::move(pending.done), result = std::move(result)]() mutable { done(std::move(result)); });
      if (ended) return;
      continue;
    }
    std::function<void()> notice;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The count rises before the notice is taken, so a connection woken by the notice finds this
      // step in TakeQuietSteps. The notice is cleared, and later quiet steps wake nothing until it
      // is asked for again.
      ++m_quietSteps;
      notice = std::move(m_notice);
      m_notice = nullptr;
    }
    if (notice) m_deliver(std::move(notice));
  }
  // Aborted before the job's end.
  LogMessage(LOG_INFO, "PrinterObj", "job aborted before its end; its document is thrown away");
  // Only an opened stream is aborted: a job whose open never happened left nothing at the print
  // system.
  if (m_opened) m_output->AbortPrintStream();
  m_ended = true;
  ReportThrownAway();
}
