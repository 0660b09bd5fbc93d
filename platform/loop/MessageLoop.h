// The message loop of one thread: posted messages in first-in, first-out order, timers of the
// thread's windows, watched file descriptors (sockets, signals) and idle processing, on epoll,
// eventfd and timerfd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/loop/WindowMessage.h"

namespace platform {

struct Msg {
  HWND window = nullptr;
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

class MessageLoop {
 public:
  // What a descriptor watch waits for, and what its handler is told: a set of these bits.
  static constexpr std::uint32_t kWatchRead = 1u << 0;    // data, a connection to take, or the peer's end
  static constexpr std::uint32_t kWatchWrite = 1u << 1;   // room to write, or a connect that finished
  static constexpr std::uint32_t kWatchHangUp = 1u << 2;  // told only: the peer closed, or the line is gone
  static constexpr std::uint32_t kWatchError = 1u << 3;   // told only: an error is pending
  // Called with the watch bits that are ready for a watched descriptor, on the loop's thread.
  using WatchHandler = std::function<void(std::uint32_t events)>;
  // Called when the queue is empty; `count` starts at 0 after every message. TRUE asks for more.
  using IdleHandler = std::function<BOOL(long count)>;

  // The loop of the calling thread, created on first use.
  static MessageLoop& ForCurrentThread();
  // The loop of the calling thread, or nullptr when it has none.
  static MessageLoop* Current();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  // Runs until WM_QUIT and returns its code. Nested calls (from inside a handler) end on the same
  // WM_QUIT as the outer one.
  int Run();
  // Dispatches one message, waiting for it when `wait` is set (idle work runs while waiting).
  // FALSE when WM_QUIT was taken (or is pending from a nested pump) or nothing came without wait.
  BOOL PumpMessage(BOOL wait = TRUE);
  // Dispatches everything that is ready now, without idle work. FALSE when WM_QUIT was seen.
  BOOL PumpPending();
  // Serves the loop (without idle work) until `done` holds, `deadline` has passed or a WM_QUIT
  // comes; also after the loop's Run has ended. TRUE when `done` held.
  BOOL RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  // For another event loop that serves this one: the descriptor that becomes readable when a
  // timer, a watched descriptor or a post from another thread is due; whether messages are
  // queued (descriptors are not asked: the descriptor says when they are due); and one step of
  // idle work (TRUE: more is wanted).
  int Descriptor() const { return m_epoll; }
  BOOL HasPending();
  BOOL RunIdle();
  BOOL QuitRequested() const { return m_quit; }
  int QuitCode() const { return m_quitCode; }
  // Forgets an earlier WM_QUIT so that the loop can run again.
  void ResetQuit() { m_quit = false; }

  // Thread-safe: queues a message for a window of this loop (nullptr: a thread message).
  void Post(const Msg& msg);
  // Thread-safe: queues WM_QUIT with `code`.
  void PostQuit(int code);
  // Thread-safe: queues a call to run on the loop's thread, in order with the messages.
  void PostTask(std::function<void()> task);

  void SetIdleHandler(IdleHandler handler) { m_idle = std::move(handler); }

  // Timers of a window: setting an id again replaces the timer; ticks that arrive while one is
  // still queued are merged into it. Returns the id, or 0 on failure.
  UINT SetTimer(HWND window, UINT id, UINT elapseMs);
  BOOL KillTimer(HWND window, UINT id);
  void KillTimers(HWND window);

  // Descriptor watches; `interest` is kWatchRead and/or kWatchWrite (0: hang-ups and errors only
  // until the interest is set). The handler runs as a queued event in order with the messages;
  // while it runs the descriptor is not reported again. A watch stays registered with the system
  // as it is while its interest does not change, so that a descriptor that becomes ready again
  // and again costs no system call besides the wait. Returns a watch id (0 on failure).
  std::uint64_t Watch(int fd, std::uint32_t interest, WatchHandler handler);
  void SetInterest(std::uint64_t watch, std::uint32_t interest);
  // Queues a synthetic event for the watch, as if the descriptor had reported `events` (bits
  // above the watch bits are passed through as they are).
  void PostWatchEvent(std::uint64_t watch, std::uint32_t events);
  // Stops the watch and drops every queued event of it.
  void Unwatch(std::uint64_t watch);

  // Drops every queued message of the window and its timers (used when a window is destroyed).
  void ForgetWindow(HWND window);
  DWORD ThreadId() const { return m_threadId; }

 private:
  MessageLoop();

  enum class Kind { Message, Task, Timer, WatchEvent };
  struct Entry {
    Kind kind = Kind::Message;
    Msg msg;
    std::function<void()> task;
    std::uint64_t key = 0;  // timer or watch serial
    std::uint32_t events = 0;
  };
  struct Timer {
    HWND window;
    UINT id;
    int fd;
    std::uint64_t serial;
    bool queued;
  };
  struct WatchRec {
    int fd;
    std::uint32_t interest;
    WatchHandler handler;
    std::uint32_t pendingEvents = 0;
    bool queued = false;
    // Its handler runs (possibly with a nested pump inside it).
    bool dispatching = false;
    // The epoll events registered for the descriptor, whether it is in the epoll set and whether
    // they are live (a one-shot registration that has fired is not).
    std::uint32_t registered = 0;
    bool inSet = false;
    bool live = false;
    // An event of the descriptor has been queued since its interest was last registered.
    bool reported = false;
  };

  void Wake();
  void Enqueue(Entry entry);
  // Registers `events` for the watch's descriptor (a system call only when they differ).
  void Register(std::uint64_t serial, WatchRec& rec, std::uint32_t events);
  // Takes the descriptor out of the epoll set, so that nothing of it is reported.
  void Silence(WatchRec& rec);
  // Waits at most `timeoutMs` (-1 for ever) for descriptors and turns their events into entries.
  void Poll(int timeoutMs);
  bool TakeEntry(Entry& out);
  bool HasEntries();
  // Returns false when the entry was WM_QUIT.
  bool Dispatch(Entry& entry);
  void Arm(std::uint64_t serial, WatchRec& rec);

  int m_epoll = -1;
  int m_wakeFd = -1;
  // The wake-up descriptor has been signalled and not read yet: further posts need not signal it.
  std::atomic<bool> m_wakePending{false};
  DWORD m_threadId = 0;
  std::mutex m_mutex;  // guards m_queue
  std::deque<Entry> m_queue;
  std::map<std::pair<HWND, UINT>, Timer> m_timers;
  std::unordered_map<std::uint64_t, std::pair<HWND, UINT>> m_timerBySerial;
  std::unordered_map<std::uint64_t, WatchRec> m_watches;
  std::uint64_t m_nextSerial = 2;  // 1 is the wake-up descriptor
  bool m_quit = false;
  int m_quitCode = 0;
  int m_runDepth = 0;
  bool m_idleArmed = true;
  long m_idleCount = 0;
  IdleHandler m_idle;
};

}  // namespace platform
