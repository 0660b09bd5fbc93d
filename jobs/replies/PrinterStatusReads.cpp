#include "jobs/replies/PrinterStatusReads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/log/DebugLog.h"

struct CPrinterStatusReads::State {
  struct Pending {
    int printerId = 0;
    Post post;
    Done done;
  };
  std::shared_ptr<IPrinterPropertySource> source;
  std::size_t maxThreads = kDefaultThreads;
  std::mutex mutex;
  std::condition_variable threadsDone;
  std::deque<Pending> queue;
  std::size_t running = 0;
  bool stopped = false;
};

CPrinterStatusReads::CPrinterStatusReads(std::shared_ptr<IPrinterPropertySource> source, std::size_t threads)
    : m_state(std::make_shared<State>()) {
  m_state->source = std::move(source);
  m_state->maxThreads = threads > 0 ? threads : 1;
}

CPrinterStatusReads::~CPrinterStatusReads() { Stop(std::chrono::milliseconds::max()); }

BOOL CPrinterStatusReads::Read(int printerId, Post post, Done done) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->stopped || !m_state->source) return FALSE;
  // The threads take reads from the queue until it is empty; another starts while the bound allows.
  if (m_state->running < m_state->maxThreads) {
    try {
      std::thread([state = m_state] { ThreadMain(state); }).detach();
      ++m_state->running;
    } catch (const std::system_error& e) {
      LogMessage(LOG_ERROR, "Proto", "no thread for the printer status read: %s", e.what());
      if (m_state->running == 0) return FALSE;
    }
  }
  m_state->queue.push_back({printerId, std::move(post), std::move(done)});
  return TRUE;
}

void CPrinterStatusReads::ThreadMain(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopped && !state->queue.empty()) {
    State::Pending pending = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    Status status;
    status.read = state->source->GetPrinterStatus(pending.printerId, status.spooler, status.list);
    lock.lock();
    // Once stopped, the loop that asked may be gone.
    if (!state->stopped) {
      pending.post([done = std::move(pending.done), status]() { done(status); });
    }
  }
  --state->running;
  state->threadsDone.notify_all();
}

bool CPrinterStatusReads::Stop(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->stopped = true;
  m_state->queue.clear();
  auto done = [this] { return m_state->running == 0; };
  if (deadline == std::chrono::milliseconds::max()) {
    m_state->threadsDone.wait(lock, done);
    return true;
  }
  if (m_state->threadsDone.wait_for(lock, deadline, done)) return true;
  LogMessage(LOG_WARNING, "Proto", "%lu printer status reads still waiting for the print system",
             static_cast<unsigned long>(m_state->running));
  return false;
}
