// CDocumentWorker: the print output of one raw job, driven step by step: each step opens the job
// (with the first block), writes one block and ends the job after its last block. A worker made by
// CDocumentWorkers runs its steps on a thread of its own and hands each result back through the
// connection's loop, so that a print system that is slow or does not answer never holds up a
// connection; the inline worker runs them on the caller's thread. Either way the connection sees
// the same thing: one step at a time, in order. The inline worker delivers every result; a
// threaded one delivers those of the job's first and last steps and of a step that failed, and
// counts the other steps as they end (TakeQuietSteps), telling the connection only when it asks
// (AskForNotice): a block written needs no wake-up of the connection's loop unless a packet waits
// for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "jobs/output/JobReport.h"
#include "jobs/output/PrintOutput.h"
#include "jobs/protocol/BlockPool.h"
#include "platform/text/WinTypes.h"

class CDocumentWorkers;

class CDocumentWorker {
 public:
  struct Step {
    // The job's first step opens it on the printer of that ID (names as OpenPrintStream takes
    // them: null keeps the stored name).
    bool open = false;
    int printerId = 0;
    bool hasUser = false;
    std::string user;
    bool hasDocument = false;
    std::string document;
    int jobType = 0;
    // One decompressed block; owned by the step, so that it outlives a connection that goes.
    CBlockPool::Block block;
    UINT size = 0;
    BOOL first = FALSE;
    BOOL last = FALSE;
  };
  struct Result {
    // 0, or the error of the open (openFailed) or of the write or the job's end.
    int error = 0;
    bool openFailed = false;
    // Where the job's output went so far.
    PrintJobTarget target;
  };
  using Done = std::function<void(Result)>;

  // Runs every step on the calling thread: Run calls `done` before it returns.
  explicit CDocumentWorker(std::shared_ptr<IPrintOutput> output);
  ~CDocumentWorker();
  CDocumentWorker(const CDocumentWorker&) = delete;
  CDocumentWorker& operator=(const CDocumentWorker&) = delete;

  // Queues the step; `done` receives its result. After a failed step or the last block nothing
  // further runs: later steps are answered with an error at once.
  void Run(Step step, Done done);
  // Throws the job away (a started document is cancelled, an output file deleted) once the
  // current step has ended; steps still queued are dropped unanswered.
  void Abort();
  // The connection goes while the job's last block is queued or being written: the job ends on
  // its own, and `report` gets its line once the output has its end (at once when it has it
  // already). A stop of the workers lets such a job finish until their deadline.
  void FinishApart(CJobReport report);
  // A threaded worker writes on a thread of its own: results come later, through the loop.
  bool IsThreaded() const { return m_threaded; }
  // The steps of a threaded worker that ended well without a result delivered, since the last call.
  std::size_t TakeQuietSteps();
  // `notice` goes through the loop once the next quiet step has ended (replacing a notice asked
  // for before). A step that ended before the call is counted by TakeQuietSteps, not noticed.
  void AskForNotice(std::function<void()> notice);

 private:
  friend class CDocumentWorkers;
  // Reports a result: the inline worker calls `done` at once, a threaded one hands it to the
  // connection's loop (and drops it once the workers are stopping).
  using Deliver = std::function<void(std::function<void()>)>;
  struct Pending {
    Step step;
    Done done;
  };

  CDocumentWorker(std::shared_ptr<IPrintOutput> output, Deliver deliver);
  // The thread of a threaded worker: runs queued steps until the job ends or is aborted.
  void ThreadMain();
  // Asks a threaded worker to abort because the service stops; one that finishes apart is left
  // to finish unless `evenApart`. FALSE when it is left.
  bool Stop(bool evenApart);
  Result Execute(Step& step);
  bool AbortRequested();
  // The job has ended with `result`: FALSE when its line is written here (the job finishes
  // apart), so that the result goes to no connection.
  bool EndJob(const Result& result);
  // The job was thrown away before its end: a job that finishes apart says so in its line.
  void ReportThrownAway();
  static void WriteLine(CJobReport& report, const Result& result);

  std::shared_ptr<IPrintOutput> m_output;
  const bool m_threaded;
  Deliver m_deliver;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Pending> m_steps;
  bool m_abort = false;
  // The job ended (last block written, failed or aborted): no further step runs.
  bool m_ended = false;
  // The job's stream was opened: only then is there anything to throw away.
  bool m_opened = false;
  std::size_t m_quietSteps = 0;
  std::function<void()> m_notice;
  // The job finishes apart: the line its connection left.
  std::optional<CJobReport> m_report;
  // The job has ended; with the result of its last step (under m_mutex).
  std::optional<Result> m_final;
};
