// A way for a thread that stops to give up the scheduler requests of the threads working for it,
// instead of waiting until a scheduler that does not answer lets them go. A thread takes part for
// as long as a Binding lives on it. Once Abandon is called, every deadline of those threads has
// passed (SchedulerDeadline::Remaining is zero): a request that waits on the thread's connection
// (SchedulerConnection) ends at once, since that connection is shut down under it, and every later
// request fails without asking. Connections a caller opened for itself (a document's data) are
// left alone. Thread-safe.
#pragma once

#include <memory>

#include <cups/cups.h>

namespace platform {

class SchedulerAbandon {
  struct State;

 public:
  SchedulerAbandon();
  ~SchedulerAbandon();
  SchedulerAbandon(const SchedulerAbandon&) = delete;
  SchedulerAbandon& operator=(const SchedulerAbandon&) = delete;

  // The calling thread's requests heed `abandon` while the binding lives (one at a time per thread).
  class Binding {
   public:
    explicit Binding(SchedulerAbandon& abandon);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

   private:
    friend class SchedulerAbandon;
    std::shared_ptr<State> m_state;
    Binding* m_outer;
    // The thread's connection, guarded by the state's lock.
    http_t* m_http = nullptr;
  };

  // Gives up the requests of every bound thread, now and from now on.
  void Abandon();

  // Whether the calling thread's requests were given up.
  static bool ThreadAbandoned();
  // The calling thread's connection to the scheduler (null: none any more), for the connection's
  // own code: the one Abandon shuts down while the thread is bound.
  static void NoteThreadConnection(http_t* http);

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace platform
