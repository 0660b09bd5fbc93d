/*
 * Keeps one thread per print-out in a list guarded by a mutex. Finished threads are joined when
 * Start or GetRunningCount runs. StopAll raises the shared stop flag, then joins the rest outside
 * the lock.
 */
#include "jobs/output/SpoolPrintWorkers.h"

#include <system_error>
#include <utility>

CSpoolPrintWorkers::~CSpoolPrintWorkers() { StopAll(); }

bool CSpoolPrintWorkers::Start(std::function<void(const std::atomic<bool>& stop)> work) {
  std::lock_guard<std::mutex> lock(m_lock);
  ReapFinished();
  if (m_stop) return false;
  Worker& worker = m_workers.emplace_back();
  try {
    // The thread captures its own copy of the done flag's shared_ptr, so the flag stays alive no
    // matter what happens to the list entry.
    worker.thread = std::thread([this, work = std::move(work), done = worker.done] {
      work(m_stop);
      done->store(true);
    });
  } catch (const std::system_error&) {
    // The entry was added before the thread was created, so a failed start removes it again.
    m_workers.pop_back();
    return false;
  }
  return true;
}

void CSpoolPrintWorkers::StopAll() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
    workers.swap(m_workers);
  }
  for (Worker& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

std::size_t CSpoolPrintWorkers::GetRunningCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  ReapFinished();
  return m_workers.size();
}

void CSpoolPrintWorkers::ReapFinished() {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}
