/*
 * Shares one State, guarded by a mutex, between the pool, its slots, each worker's deliver
 * function and each detached thread, so slots and threads may outlive the pool object. Acquire
 * hands out a Slot or queues the grant. A Slot's destructor passes its place to the oldest waiter
 * or lowers the open count. Start wraps `post` so that results stop once the pool is stopped, and
 * runs ThreadMain on a detached thread that holds the slot until the document is closed. StopAll
 * marks the state stopped, drops the waiting grants, stops the workers and waits for the running
 * count to reach zero.
 */
#include "jobs/output/DocumentWorkers.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log/DebugLog.h"

struct CDocumentWorkers::State {
  mutable std::mutex mutex;
  std::condition_variable threadsDone;
  std::size_t maxOpen = kDefaultMaxOpen;
  std::size_t open = 0;
  std::size_t running = 0;
  bool stopped = false;
  std::deque<Grant> waiting;
  // Weak references only: a worker's lifetime belongs to its connection and its thread, and
  // StopAll skips workers that are already gone.
  std::list<std::weak_ptr<CDocumentWorker>> workers;
};

class CDocumentWorkers::Slot {
 public:
  explicit Slot(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    Grant next;
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      // The slot passes straight to the longest waiting request while the bound allows it.
      if (!m_state->stopped && !m_state->waiting.empty() && m_state->open <= m_state->maxOpen) {
        next = std::move(m_state->waiting.front());
        m_state->waiting.pop_front();
      } else {
        --m_state->open;
      }
    }
    // The grant runs outside the lock, so it may call Acquire or free another slot without
    // deadlocking.
    if (next) next(std::make_shared<Slot>(m_state));
  }

 private:
  std::shared_ptr<State> m_state;
};

CDocumentWorkers::CDocumentWorkers(std::size_t maxOpen) : m_state(std::make_shared<State>()) {
  // A bound of zero would let no job open, so it is raised to 1.
  m_state->maxOpen = maxOpen > 0 ? maxOpen : 1;
}

CDocumentWorkers::~CDocumentWorkers() {
  StopAll(std::chrono::milliseconds::max());
}

void CDocumentWorkers::SetMaxOpen(std::size_t maxOpen) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->maxOpen = maxOpen > 0 ? maxOpen : 1;
}

std::size_t CDocumentWorkers::GetMaxOpen() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->maxOpen;
}

std::shared_ptr<CDocumentWorkers::Slot> CDocumentWorkers::Acquire(Grant grant) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->stopped) return nullptr;
  // Even with room, a request waits while others are queued, so that requests are served first
  // come, first served.
  if (m_state->open < m_state->maxOpen && m_state->waiting.empty()) {
    ++m_state->open;
    return std::make_shared<Slot>(m_state);
  }
  m_state->waiting.push_back(std::move(grant));
  return nullptr;
}

std::shared_ptr<CDocumentWorker> CDocumentWorkers::Start(std::shared_ptr<Slot> slot,
                                                         std::shared_ptr<IPrintOutput> output, Post post) {
  // A weak reference, so that a deliver function kept by a worker does not keep the state alive.
  std::weak_ptr<State> weakState = m_state;
  // Results go to the connection's loop only while the workers run: once stopped, the loop may
  // be gone.
  auto deliver = [weakState, post = std::move(post)](std::function<void()> task) {
    std::shared_ptr<State> state = weakState.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    // Posting under the lock means that once StopAll has set `stopped`, no task reaches a loop
    // that may already be gone.
    if (!state->stopped) post(std::move(task));
  };
  std::shared_ptr<CDocumentWorker> worker(new CDocumentWorker(std::move(output), std::move(deliver)));
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->stopped) return nullptr;
  // Expired workers are pruned on each start, so the list does not grow with finished jobs.
  for (auto it = m_state->workers.begin(); it != m_state->workers.end();) {
    it = it->expired() ? m_state->workers.erase(it) : std::next(it);
  }
  try {
    // The thread holds the state itself, so it can still lower the count after the pool object is
    // destroyed.
    std::thread([state = m_state, worker, slot = std::move(slot)]() mutable {
      worker->ThreadMain();
      // The document is closed: its slot goes to the next job before the thread counts as done.
      slot.reset();
      worker.reset();
      std::lock_guard<std::mutex> lock(state->mutex);
      --state->running;
      state->threadsDone.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    LogMessage(LOG_ERROR, "PrinterObj", "no thread for the job's document: %s", e.what());
    return nullptr;
  }
  // The count rises under the same lock that the thread needs for its decrement, so `running`
  // cannot go below zero even if the thread finishes at once.
  ++m_state->running;
  m_state->workers.push_back(worker);
  return worker;
}

bool CDocumentWorkers::StopAll(std::chrono::milliseconds deadline) {
  std::deque<Grant> dropped;
  std::list<std::weak_ptr<CDocumentWorker>> workers;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopped = true;
    dropped.swap(m_state->waiting);
    workers = m_state->workers;
  }
  // The dropped grants are destroyed outside the lock, with whatever they captured.
  dropped.clear();
  // A job whose connection left it to finish apart has come whole: it is given the time to end.
  std::vector<std::shared_ptr<CDocumentWorker>> apart;
  for (const std::weak_ptr<CDocumentWorker>& weak : workers) {
    std::shared_ptr<CDocumentWorker> worker = weak.lock();
    // Stop(false) aborts every worker except those finishing apart; these are kept for a second,
    // forced stop after the deadline.
    if (worker && !worker->Stop(false)) apart.push_back(std::move(worker));
  }
  std::unique_lock<std::mutex> lock(m_state->mutex);
  auto done = [this] { return m_state->running == 0; };
  // The destructor passes the maximum deadline, which means waiting without limit.
  if (deadline == std::chrono::milliseconds::max()) {
    m_state->threadsDone.wait(lock, done);
    return true;
  }
  if (m_state->threadsDone.wait_for(lock, deadline, done)) return true;
  const std::size_t running = m_state->running;
  lock.unlock();
  LogMessage(LOG_WARNING, "PrinterObj", "%lu job documents still being closed at the print system",
             static_cast<unsigned long>(running));
  // Past the deadline, jobs that finish apart are thrown away once their current step ends.
  for (const std::shared_ptr<CDocumentWorker>& worker : apart) worker->Stop(true);
  return false;
}

std::size_t CDocumentWorkers::GetRunningCount() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->running;
}
