/*
 * Runs the controller's own thread, which wakes on one event or on a timeout and hands due batches
 * to the owner. The worker's callbacks record reports in the report queue under the lock and set
 * the event. DeliverDue then takes the batch once its deadline has passed and re-arms the wait for
 * the next deadline. StartObserving starts the thread and creates the worker on first use and
 * reuses the worker afterwards. A worker that failed is parked in m_failed until its thread has
 * ended.
 */
#include "printers/observers/PrinterObserverController.h"

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "PrinterObserverController";

CObserverReportQueue::TimePoint Now() { return std::chrono::steady_clock::now(); }
}  // namespace

CPrinterObserverController::CPrinterObserverController(platform::Spooler& spooler,
                                                       std::chrono::milliseconds quietPeriod, DWORD pollIntervalMs)
    : m_spooler(spooler), m_pollIntervalMs(pollIntervalMs), m_queue(quietPeriod) {}

CPrinterObserverController::~CPrinterObserverController() {
  Shutdown();
  CancelSubscription();
}

BOOL CPrinterObserverController::StartObserving(const std::vector<ShortPrinterInfo>& printers, BOOL addRemove,
                                                Owner* owner) {
  LogMessage(LOG_INFO, kModule, "Start observing ...");
  if (owner == nullptr) return FALSE;
  // Nothing to observe: success without touching the thread or the worker.
  if (printers.empty() && !addRemove) return TRUE;
  Stop();
  // Failed workers whose threads are already down are destroyed here, outside the lock.
  CollectFailedWorkers();
  if (!IsRunning()) {
    CQvThread::Stop();  // collects a thread that ended on its own
    if (!CreateEvents(1) || !Start()) {
      LogMessage(LOG_ERROR, kModule, "Starting the observer controller's thread failed.");
      return FALSE;
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_owner = owner;
    m_active = true;
    // A failed worker was moved to m_failed, leaving null, so a fresh one is made; otherwise the
    // existing worker keeps its subscription.
    if (!m_worker) m_worker = std::make_unique<CPrinterObserverWorker>(m_spooler, *this, *this, m_pollIntervalMs);
    std::vector<ShortPrinterInfo> records = printers;  // moved into the worker
    if (!m_worker->AddPrinters(records, addRemove)) {
      LogMessage(LOG_ERROR, kModule, "Adding printers for observation failed.");
      m_worker->SignalStop();
      m_active = false;
      return FALSE;
    }
  }
  if (addRemove) LogMessage(LOG_INFO, kModule, "Printserver observation started.");
  Signal();  // delivers what a stop kept, once its period is over
  return TRUE;
}

void CPrinterObserverController::Stop() {
  LogMessage(LOG_INFO, kModule, "Stop observing ...");
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_worker) m_worker->SignalStop();
  m_active = false;
}

void CPrinterObserverController::WorkerFailed(CPrinterObserverWorker* worker) {
  LogMessage(LOG_INFO, kModule, "Observer worker failed.");
  std::lock_guard<std::mutex> guard(m_lock);
  // Only the current worker is moved aside. It is parked rather than destroyed because this call
  // runs on its own thread, which its destructor would wait for.
  if (worker != nullptr && m_worker.get() == worker) m_failed.push_back(std::move(m_worker));
}

void CPrinterObserverController::CollectFailedWorkers() {
  std::vector<std::unique_ptr<CPrinterObserverWorker>> ended;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_failed.begin(); it != m_failed.end();) {
      if ((*it)->IsRunning()) {
        ++it;
      } else {
        // Moved into the local vector so the workers are destroyed when it goes out of scope,
        // after the lock is released, since their destructors wait for their threads.
        ended.push_back(std::move(*it));
        it = m_failed.erase(it);
      }
    }
  }
}

void CPrinterObserverController::Shutdown() {
  Stop();
  CPrinterObserverWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    worker = m_worker.get();  // a worker failing meanwhile is kept in m_failed: the pointer stays good
  }
  // Ended outside the lock, because the worker's thread may be in a callback that takes m_lock,
  // and waiting while holding it could deadlock.
  if (worker != nullptr) worker->End();
  std::vector<std::unique_ptr<CPrinterObserverWorker>> failed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    failed.swap(m_failed);
  }
  failed.clear();  // waits for threads that are going down
  // The controller's own thread goes last, after the workers that signal it.
  CQvThread::Stop();
}

void CPrinterObserverController::CancelSubscription() {
  CPrinterObserverWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    worker = m_worker.get();
  }
  if (worker != nullptr) worker->CancelSubscription();
}

void CPrinterObserverController::Signal() {
  // Without an event the report only stays queued, and the Signal at the end of StartObserving
  // wakes the thread for it.
  if (platform::Event* changed = GetEvent(0)) changed->Set();
}

void CPrinterObserverController::Added() {
  LogMessage(LOG_INFO, kModule, "Printer was created.");
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.Added(Now());
  }
  Signal();
  // The owner hears of it at once, outside the lock, in addition to the queued report.
  if (Owner* owner = ActiveOwner()) owner->PrintersComingOrGoing();
}

void CPrinterObserverController::Removed() {
  LogMessage(LOG_INFO, kModule, "Printer was removed.");
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.Removed(Now());
  }
  Signal();
  if (Owner* owner = ActiveOwner()) owner->PrintersComingOrGoing();
}

CPrinterObserverController::Owner* CPrinterObserverController::ActiveOwner() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_active ? m_owner : nullptr;
}

void CPrinterObserverController::PrinterChanged(UINT id, const char* name, const char* newName) {
  if (name == nullptr) return;
  LogMessage(LOG_INFO, kModule, "PrinterChanged: Id=%i Name='%s' NewName='%s'.", static_cast<int>(id), name,
             newName ? newName : "");
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Only a newly queued change signals, because a merge leaves the deadline unchanged and waking
    // the thread would deliver nothing new.
    queued = m_queue.Changed(PrinterChangeInfo{id, name, newName ? newName : ""}, Now());
  }
  if (queued) Signal();
}

void CPrinterObserverController::StateChanged(const char* printer) {
  if (Owner* owner = ActiveOwner()) owner->StateChanged(printer);
}

BOOL CPrinterObserverController::OnEvent(UINT, platform::Event*) {
  DeliverDue();
  return TRUE;
}

BOOL CPrinterObserverController::OnTimeout() {
  DeliverDue();
  return TRUE;
}

void CPrinterObserverController::ArmTimeout() {
  const auto deadline = m_queue.Deadline();
  // While stopped, or with nothing queued, the wait has no timeout and only Signal wakes the
  // thread, so a stopped controller keeps its batch.
  if (!deadline || !m_active) {
    SetWaitTimeout(INFINITE);
    return;
  }
  // Rounded up so the wait does not end just before the deadline: 2.3 ms left gives 3, and TakeDue
  // then finds now past it. A deadline already passed gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now()).count();
  SetWaitTimeout(left <= 0 ? 0 : static_cast<DWORD>(left));
}

void CPrinterObserverController::DeliverDue() {
  CObserverReportQueue::Batch batch;
  Owner* owner = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // While stopped nothing is taken, so the batch stays queued for the next start.
    if (m_active && m_owner != nullptr) {
      batch = m_queue.TakeDue(Now());
      owner = m_owner;
    }
    ArmTimeout();
  }
  if (batch.Empty()) return;
  // The owner may restart the observation meanwhile: the batch is already out of the queue.
  if (batch.added || batch.removed) owner->PrintersAddedOrRemoved(batch.added, batch.removed);
  for (const PrinterChangeInfo& change : batch.changes) {
    owner->PrinterChanged(change.id, change.name.c_str(), change.newName.empty() ? nullptr : change.newName.c_str());
  }
  std::lock_guard<std::mutex> guard(m_lock);
  // Re-armed again because reports may have arrived while the owner was being called.
  ArmTimeout();
}
