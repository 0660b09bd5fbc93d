/*
 * Runs per-printer property fetches with a cap on concurrent workers. m_workers owns every
 * CCacheWorker, m_active maps a printer id to its running worker, m_canceled holds canceled
 * workers still running, and m_pending queues printer copies while active plus canceled reaches
 * m_maxWorkers. Each worker's completion or failure callback frees its slot and calls StartNext,
 * which fills free slots from the queue. The recursive m_lock guards all of this state.
 */
#include "printers/cache/CacheController.h"

#include <algorithm>

#include "foundation/log/DebugLog.h"

namespace {
const char kModule[] = "CacheController";
}

// The link is handed to every worker started and is detached only in the destructor.
CCacheController::CCacheController() : m_link(std::make_shared<CCacheWorkerLink>(this)) {}

CCacheController::~CCacheController() {
  LogMessage(LOG_INFO, kModule, "Destroying CacheController...");
  // Canceling first empties the queue and drops the listener, so a callback that arrives while
  // workers are released neither starts new work nor reports a result.
  CancelAll();
  JoinWorkers();
  m_link->Detach();
}

void CCacheController::DeleteEndedWorkers() {
  // Frees only workers that report they have ended; m_active and m_canceled hold raw pointers into
  // this list.
  m_workers.remove_if([](const std::unique_ptr<CCacheWorker>& worker) { return worker->HasEnded(); });
}

void CCacheController::JoinWorkers() {
  for (;;) {
    std::list<std::unique_ptr<CCacheWorker>> workers;
    {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      // The list is taken out under the lock and destroyed outside it, and the loop repeats until
      // no worker was added in the meantime.
      workers.swap(m_workers);
    }
    if (workers.empty()) {
      return;
    }
    workers.clear();
  }
}

void CCacheController::SetMaxWorkers(int n) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // A limit below 1 would queue every request for ever.
  m_maxWorkers = n <= 0 ? kDefaultMaxWorkers : n;
}

void CCacheController::SetGatherer(CachePropertyGatherer gatherer) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_gatherer = std::move(gatherer);
}

bool CCacheController::HasRoom() const {
  // Canceled workers still take a slot: with a limit of 10, 7 active and 3 canceled workers leave
  // no room.
  return static_cast<int>(m_active.size() + m_canceled.size()) < m_maxWorkers;
}

bool CCacheController::StartWorker(const CPrinterInfo& printer) {
  DeleteEndedWorkers();
  std::unique_ptr<CCacheWorker> worker = CCacheWorker::RequestProps(&printer, m_link, m_gatherer);
  if (worker == nullptr) {
    LogMessage(LOG_ERROR, kModule, "Requesting properties via worker failed.");
    return false;
  }
  m_active[printer.m_nID] = worker.get();
  m_workers.push_back(std::move(worker));
  LogMessage(LOG_INFO, kModule, "Worker for printer '%s' created...", printer.m_strName.c_str());
  return true;
}

bool CCacheController::StartOrQueue(const CPrinterInfo& printer) {
  if (HasRoom()) {
    return StartWorker(printer);
  }
  m_pending.push_back(printer);
  LogMessage(LOG_INFO, kModule, "Worker job for printer '%s' queued...", printer.m_strName.c_str());
  return true;
}

void CCacheController::LogCounts(const char* what, const char* end) {
  LogMessage(LOG_INFO, kModule, "%s (active worker=%d/canceled worker=%d/pending jobs=%d)%s", what,
             static_cast<int>(m_active.size()), static_cast<int>(m_canceled.size()),
             static_cast<int>(m_pending.size()), end);
}

BOOL CCacheController::RequestAll(const std::vector<CPrinterInfo*>& printers, CCacheEventListener* listener,
                                  BOOL keepRunning) {
  LogMessage(LOG_INFO, kModule, "Requesting %d printer properties ...", static_cast<int>(printers.size()));
  // Nothing is canceled when the call is rejected.
  if (listener == nullptr || printers.empty()) {
    return FALSE;
  }
  if (!keepRunning) {
    CancelAll();
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_listener = listener;
  for (const CPrinterInfo* printer : printers) {
    if (printer == nullptr || printer->m_bBlocked || printer->m_bPropsCached) {
      continue;
    }
    // A printer already being fetched is skipped only while there is room; when the slots are full
    // it is queued, and StartNext later drops it if it is still active.
    if (HasRoom() && m_active.count(printer->m_nID) != 0) {
      continue;
    }
    if (!StartOrQueue(*printer)) {
      return FALSE;
    }
  }
  LogCounts("Property requests successfully started");
  return TRUE;
}

BOOL CCacheController::RequestOne(const CPrinterInfo* printer, CCacheEventListener* listener) {
  if (printer == nullptr || listener == nullptr) {
    return FALSE;
  }
  if (printer->m_bBlocked) {
    LogMessage(LOG_INFO, kModule,
               "Skipping request for printer properties because of block list (Id=%i Printer='%s') ...",
               printer->m_nID, printer->m_strName.c_str());
    return TRUE;
  }
  LogMessage(LOG_INFO, kModule, "Requesting printer properties (Id=%i Printer='%s') ...", printer->m_nID,
             printer->m_strName.c_str());
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_listener = listener;
  const auto running = m_active.find(printer->m_nID);
  if (running != m_active.end()) {
    // An earlier fetch for the same printer is canceled and keeps its slot until it reports back.
    running->second->Cancel();
    m_canceled.push_back(running->second);
    m_active.erase(running);
  }
  if (!StartOrQueue(*printer)) {
    return FALSE;
  }
  LogCounts("Property request successfully started");
  return TRUE;
}

void CCacheController::StartNext() {
  LogMessage(LOG_INFO, kModule, "Starting next worker.");
  DeleteEndedWorkers();
  while (!m_pending.empty() && HasRoom()) {
    const CPrinterInfo& next = m_pending.front();
    // A queued printer that is already active is dropped without starting; if StartWorker fails,
    // the entry stays at the front for a later call.
    if (m_active.count(next.m_nID) == 0 && !StartWorker(next)) {
      return;
    }
    m_pending.pop_front();
  }
  if (!m_pending.empty()) {
    LogCounts("Cannot process all pending request now", ".");
  } else {
    LogMessage(LOG_INFO, kModule, "No pending requests left.");
  }
}

void CCacheController::CancelAll() {
  LogMessage(LOG_INFO, kModule, "Cancel running property requests...");
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  for (auto& [id, worker] : m_active) {
    worker->Cancel();
    // Canceled workers keep their slots until their callback removes them.
    m_canceled.push_back(worker);
  }
  m_active.clear();
  LogMessage(LOG_INFO, kModule, "Worker cancelation finished (canceled worker=%d).", static_cast<int>(m_canceled.size()));
  m_pending.clear();
  m_listener = nullptr;
}

void CCacheController::RemoveCanceled(CCacheWorker* worker) {
  m_canceled.erase(std::remove(m_canceled.begin(), m_canceled.end(), worker), m_canceled.end());
}

void CCacheController::OnWorkerCompleted(CCacheWorker* worker, int id, const char* printer, const CAdvMemFile* entry) {
  LogMessage(LOG_INFO, kModule, "Worker has notified completion.");
  if (worker == nullptr) {
    return;
  }
  std::unique_lock<std::recursive_mutex> guard(m_lock);
  if (worker->IsCanceled()) {
    // A canceled worker's result is discarded; only its slot is freed.
    RemoveCanceled(worker);
    StartNext();
    return;
  }
  const auto it = m_active.find(id);
  // Erases only if the map still points at this worker, so a newer worker for the same id stays.
  if (it != m_active.end() && it->second == worker) {
    m_active.erase(it);
  }
  CCacheEventListener* listener = m_listener;
  // Without a listener the result is dropped, and no queued request is started here.
  if (listener == nullptr) {
    return;
  }
  // m_listener was copied first; the callback runs without m_lock, so other threads can use the
  // controller meanwhile.
  guard.unlock();
  listener->OnPropertiesCached(id, printer, entry);
  guard.lock();
  StartNext();
}

void CCacheController::OnWorkerFailed(CCacheWorker* worker, int id) {
  LogMessage(LOG_INFO, kModule, "Worker has notified failure.");
  if (worker == nullptr) {
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (worker->IsCanceled()) {
    RemoveCanceled(worker);
  } else {
    const auto it = m_active.find(id);
    if (it != m_active.end() && it->second == worker) {
      m_active.erase(it);
    }
  }
  // A failure frees the slot just as a completion does.
  StartNext();
}
