/*
 * Runs a worker thread that waits on a list of events and calls OnEvent, OnTimeout or OnWaitFailed
 * until a handler returns false or the stop event is set. The state the worker needs lives in a
 * Shared block held through shared_ptr by both the object and the thread, so it outlives the
 * object when a handler destroys its own owner. CreateEvents must come before Start when user
 * events are wanted; otherwise Start creates only the stop event. Stop signals event 0, joins the
 * worker, and resets the timeout, exit code and events, so the object can be prepared and started
 * again.
 */
#include "foundation/threads/QvThread.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <exception>
#include <vector>

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "QvThread";
constexpr DWORD kStopWaitMs = 1000;
}  // namespace

struct CQvThread::Shared {
  std::vector<std::unique_ptr<platform::Event>> events;  // [0] stops the worker
  platform::Event go;                                    // set once the owner knows the worker
  platform::Event done;                                  // set when the worker has ended
  std::atomic<bool> finished{false};
  // The object was destroyed by its own worker: nothing of it may be touched any more.
  std::atomic<bool> orphaned{false};
  std::thread::id worker;
};

CQvThread::CQvThread() = default;

CQvThread::~CQvThread() {
  // A thread cannot join itself, so the worker is detached; it keeps Shared alive through its own
  // shared_ptr copy.
  if (m_pThread && m_shared && std::this_thread::get_id() == m_shared->worker) {
    // Destroyed from one of its own handlers: the worker ends its loop on its own.
    m_shared->orphaned = true;
    m_shared->events[0]->Set();
    m_pThread->detach();
    return;
  }
  Stop();
}

bool CQvThread::CreateEvents(UINT n) {
  // Refused while a worker runs, because the worker holds its own list of the events.
  if (n == 0 || m_pThread) {
    return false;
  }
  CloseEvents();
  auto shared = std::make_shared<Shared>();
  try {
    // Creates n user events plus the stop event at index 0, so n = 2 makes three events and
    // GetEvent(1) returns index 2.
    for (UINT i = 0; i <= n; ++i) {
      shared->events.push_back(std::make_unique<platform::Event>());
    }
  } catch (const std::exception&) {
    LogMessage(LOG_ERROR, kModule, "CreateEvent failed with error %u.", static_cast<unsigned>(errno));
    return false;
  }
  m_shared = std::move(shared);
  return true;
}

platform::Event* CQvThread::GetEvent(UINT i) const {
  if (i >= GetEventCount()) {
    return nullptr;
  }
  return m_shared->events[i + 1].get();
}

UINT CQvThread::GetEventCount() const {
  return m_shared ? static_cast<UINT>(m_shared->events.size() - 1) : 0;
}

bool CQvThread::Start() {
  if (!m_shared) {
    auto shared = std::make_shared<Shared>();
    try {
      shared->events.push_back(std::make_unique<platform::Event>());
    } catch (const std::exception&) {
      LogMessage(LOG_ERROR, kModule, "CreateEvent failed with error %u.", static_cast<unsigned>(errno));
      return false;
    }
    m_shared = std::move(shared);
  }
  if (m_pThread) {
    return false;
  }
  try {
    // The worker gets its own shared_ptr copy of Shared, which keeps it alive if this object goes
    // away first.
    m_pThread = std::make_unique<std::thread>(&CQvThread::ThreadFunction, this, m_shared);
  } catch (const std::system_error& error) {
    LogMessage(LOG_ERROR, kModule, "AfxBeginThread failed with error %u.",
               static_cast<unsigned>(error.code().value()));
    return false;
  }
  // The worker waits on go until its id is stored, so a handler that destroys the object already
  // finds the id recorded.
  m_shared->worker = m_pThread->get_id();
  m_shared->go.Set();
  return true;
}

bool CQvThread::IsRunning() const { return m_pThread && m_shared && !m_shared->finished; }

DWORD CQvThread::ThreadFunction(CQvThread* self, std::shared_ptr<Shared> shared) {
  shared->go.Wait(INFINITE);
  LogMessage(LOG_INFO, kModule, "Event waiting thread started.");
  std::vector<platform::Event*> events;
  // The pointer list is built once; the events cannot change while the worker runs because
  // CreateEvents refuses then.
  for (const auto& event : shared->events) events.push_back(event.get());
  BOOL goOn = TRUE;
  while (goOn && !shared->orphaned) {
    // Read at every wait: a handler may change it for the next one.
    const DWORD result = platform::WaitForEvents(events.data(), events.size(), self->m_dwTimeout);
    // Once the object is orphaned, self must not be touched, so the flag is checked before any
    // handler is called.
    if (shared->orphaned) break;
    if (result == WAIT_FAILED) {
      goOn = self->OnWaitFailed();
    } else if (result == WAIT_TIMEOUT) {
      goOn = self->OnTimeout();
    } else if (result == WAIT_OBJECT_0) {
      break;  // the stop event; it wins over any user event signalled with it
    } else {
      // A result of WAIT_OBJECT_0 + k is event k in the full list, and user indices start after
      // the stop event, so WAIT_OBJECT_0 + 3 is user event 2.
      const UINT index = static_cast<UINT>(result - WAIT_OBJECT_0 - 1);
      goOn = self->OnEvent(index, events[index + 1]);
    }
  }
  // An orphaned worker must not read the exit code of a destroyed object.
  const DWORD exitCode = shared->orphaned ? 0 : self->m_dwExitCode;
  LogMessage(LOG_INFO, kModule, "Event waiting thread goes down.");
  // finished is set before done, so IsRunning is false by the time a Stop woken by done continues.
  shared->finished = true;
  shared->done.Set();
  return exitCode;
}

void CQvThread::Stop() {
  if (m_pThread) {
    if (std::this_thread::get_id() == m_pThread->get_id()) {
      LogMessage(LOG_ERROR, kModule, "Thread is not allowed to kill itself.");
      return;
    }
    m_shared->events[0]->Set();
    const auto asked = std::chrono::steady_clock::now();
    // The bounded wait only decides whether to log warnings; the join that follows waits however
    // long the handler takes.
    const bool late = !m_shared->finished && !m_shared->done.Wait(kStopWaitMs) && !m_shared->finished;
    if (late) {
      // Handlers are bounded: the worker is waited for, never killed.
      LogMessage(LOG_WARNING, kModule,
                 "A worker thread did not end within %lu ms of its stop: its handler is still running (waiting for "
                 "the print system, say); the stop waits for it to return, nothing is terminated",
                 static_cast<unsigned long>(kStopWaitMs));
    }
    m_pThread->join();
    if (late) {
      const auto waited = std::chrono::steady_clock::now() - asked;
      LogMessage(LOG_WARNING, kModule, "The worker thread ended %lld ms after its stop",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    }
    m_pThread.reset();
  }
  m_dwTimeout = INFINITE;
  m_dwExitCode = 0;
  CloseEvents();
}

void CQvThread::CloseEvents() {
  // The events are kept while a worker holds them; after Stop they are released, and CreateEvents
  // or Start must make new ones.
  if (!m_pThread) m_shared.reset();
}
