#include "jobs/output/PrintSystemReads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/log/DebugLog.h"
#include "platform/print/SchedulerAbandon.h"
#include "platform/print/SchedulerDeadline.h"

struct CPrintSystemReads::State {
  struct Pending {
    Read read;
    Post post;
    // The read is answered by then, whatever it waited for: the print system, or a thread.
    platform::SchedulerDeadline::Clock::time_point deadline;
  };
  std::string what;
  std::size_t maxThreads = kDefaultThreads;
  Timing timing = Timing::OneDeadline;
  std::mutex mutex;
  std::condition_variable threadsDone;
  std::condition_variable work;
  std::deque<Pending> queue;
  std::size_t running = 0;
  std::size_t idle = 0;
  bool stopped = false;
  // What the stop gives up of work of many requests in progress.
  platform::SchedulerAbandon abandon;
};

CPrintSystemReads::CPrintSystemReads(const char* what, std::size_t threads, Timing timing)
    : m_state(std::make_shared<State>()) {
  m_state->what = what;
  m_state->maxThreads = threads > 0 ? threads : 1;
  m_state->timing = timing;
}

CPrintSystemReads::~CPrintSystemReads() { Stop(std::chrono::milliseconds::max()); }

BOOL CPrintSystemReads::Queue(Read read, Post post) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->stopped) return FALSE;
  // An idle thread takes the read; another starts only while all are busy and the bound allows.
  if (m_state->idle == 0 && m_state->running < m_state->maxThreads) {
    try {
      std::thread([state = m_state] { ThreadMain(state); }).detach();
      ++m_state->running;
    } catch (const std::system_error& e) {
      LogMessage(LOG_ERROR, "Proto", "no thread for the %s read: %s", m_state->what.c_str(), e.what());
      if (m_state->running == 0) return FALSE;
    }
  }
  m_state->queue.push_back({std::move(read), std::move(post),
                            platform::SchedulerDeadline::Clock::now() +
                                std::chrono::milliseconds(platform::kSchedulerTimeoutMs)});
  m_state->work.notify_one();
  return TRUE;
}

void CPrintSystemReads::ThreadMain(const std::shared_ptr<State>& state) {
  const platform::SchedulerAbandon::Binding abandonable(state->abandon);
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopped) {
    if (state->queue.empty()) {
      // A thread stays a while for the next read: it keeps its connection to the scheduler, and
      // a new connection to a busy scheduler can take longer than the read itself.
      ++state->idle;
      const bool woken = state->work.wait_for(lock, kIdleLimit, [&] { return state->stopped || !state->queue.empty(); });
      --state->idle;
      if (!woken) break;
      continue;
    }
    State::Pending pending = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    std::function<void()> answer;
    if (state->timing == Timing::EachCall) {
      answer = pending.read(true);
    } else {
      // Reads queued behind others that waited for a print system that does not answer fail once
      // their time is up, instead of waiting as long again each.
      const platform::SchedulerDeadline deadline(pending.deadline);
      answer = pending.read(platform::SchedulerDeadline::Remaining().count() > 0);
    }
    pending.read = nullptr;
    lock.lock();
    // Once stopped, the loop that asked may be gone.
    if (!state->stopped && answer) pending.post(std::move(answer));
  }
  --state->running;
  state->threadsDone.notify_all();
}

bool CPrintSystemReads::Pause(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->work.wait_for(lock, pause, [this] { return m_state->stopped || !m_state->queue.empty(); });
}

bool CPrintSystemReads::Stop(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->stopped = true;
  m_state->queue.clear();
  m_state->work.notify_all();
  // Work of many requests (a reload of every printer) is of no use to anyone once stopped: what
  // waits for the print system ends now. A read of one deadline is waited for: a job may need
  // what it finds.
  if (m_state->timing == Timing::EachCall) m_state->abandon.Abandon();
  auto done = [this] { return m_state->running == 0; };
  if (deadline == std::chrono::milliseconds::max()) {
    m_state->threadsDone.wait(lock, done);
    return true;
  }
  if (m_state->threadsDone.wait_for(lock, deadline, done)) return true;
  LogMessage(LOG_WARNING, "Proto", "%lu %s reads still waiting for the print system",
             static_cast<unsigned long>(m_state->running), m_state->what.c_str());
  return false;
}
