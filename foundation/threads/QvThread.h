// CQvThread: the base of workers that sleep until one of a set of events fires. It owns one
// worker thread and the events; event 0 stops the worker, events 1 to n are the derived class's,
// and the handlers below run on the worker thread. A derived class whose handlers use its own
// members stops the worker in its own destructor.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "platform/loop/Event.h"
#include "platform/text/WinTypes.h"

class CQvThread {
 public:
  CQvThread();
  virtual ~CQvThread();
  CQvThread(const CQvThread&) = delete;
  CQvThread& operator=(const CQvThread&) = delete;

  // Creates n user events (and the stop event), unsignalled. FALSE for n == 0 or while running.
  bool CreateEvents(UINT n);
  // User event i; null when out of range.
  platform::Event* GetEvent(UINT i) const;
  // The number of user events (0 without CreateEvents).
  UINT GetEventCount() const;
  bool Start();
  bool IsRunning() const;
  // Asks the worker to end and waits for it (refused on the worker itself); closes the events.
  void Stop();
  void CloseEvents();

 protected:
  // The handlers: TRUE goes on waiting, FALSE ends the worker.
  virtual BOOL OnEvent(UINT index, platform::Event* event) { return TRUE; }
  virtual BOOL OnWaitFailed() { return FALSE; }
  virtual BOOL OnTimeout() { return TRUE; }

  // Taken before every wait, so a handler can change it for the next one.
  void SetWaitTimeout(DWORD milliseconds) { m_dwTimeout = milliseconds; }
  DWORD GetExitCode() const { return m_dwExitCode; }
  void SetExitCode(DWORD code) { m_dwExitCode = code; }

 private:
  struct Shared;
  static DWORD ThreadFunction(CQvThread* self, std::shared_ptr<Shared> shared);

  std::unique_ptr<std::thread> m_pThread;
  // The events and the worker's state; the worker holds it too, so that it outlives an object
  // destroyed by its own worker.
  std::shared_ptr<Shared> m_shared;
  DWORD m_dwExitCode = 0;
  std::atomic<DWORD> m_dwTimeout{INFINITE};
};
