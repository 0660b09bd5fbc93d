#include "platform/loop/MessageLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system/ProcessInfo.h"
#include "platform/loop/Window.h"

namespace platform {

namespace {

constexpr std::uint64_t kWakeSerial = 1;
// While messages are queued, the descriptors are asked for their events once per this many.
constexpr int kEntriesPerPoll = 16;

thread_local std::unique_ptr<MessageLoop> t_loop;

// The epoll events a watch's interest asks for (a reader also hears of the peer's end).
std::uint32_t ToEpoll(std::uint32_t interest) {
  std::uint32_t events = 0;
  if (interest & MessageLoop::kWatchRead) events |= EPOLLIN | EPOLLRDHUP;
  if (interest & MessageLoop::kWatchWrite) events |= EPOLLOUT;
  return events;
}

std::uint32_t FromEpoll(std::uint32_t events) {
  std::uint32_t ready = 0;
  if (events & EPOLLIN) ready |= MessageLoop::kWatchRead;
  if (events & EPOLLOUT) ready |= MessageLoop::kWatchWrite;
  if (events & (EPOLLRDHUP | EPOLLHUP)) ready |= MessageLoop::kWatchHangUp;
  if (events & EPOLLERR) ready |= MessageLoop::kWatchError;
  return ready;
}

}  // namespace

MessageLoop& MessageLoop::ForCurrentThread() {
  if (!t_loop) t_loop.reset(new MessageLoop());
  return *t_loop;
}

MessageLoop* MessageLoop::Current() { return t_loop.get(); }

MessageLoop::MessageLoop() : m_threadId(GetCurrentThreadId()) {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeSerial;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev);
}

MessageLoop::~MessageLoop() {
  for (auto& [key, timer] : m_timers) close(timer.fd);
  if (m_wakeFd >= 0) close(m_wakeFd);
  if (m_epoll >= 0) close(m_epoll);
}

void MessageLoop::Wake() {
  std::uint64_t one = 1;
  ssize_t written = write(m_wakeFd, &one, sizeof one);
  (void)written;  // a full counter still wakes the loop
}

void MessageLoop::Enqueue(Entry entry) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(entry));
  }
  // The loop's own thread is not waiting; only other threads need to wake it, and only once
  // until the loop has taken the wake-up.
  if (t_loop.get() != this && !m_wakePending.exchange(true)) Wake();
}

void MessageLoop::Post(const Msg& msg) {
  Entry entry;
  entry.kind = Kind::Message;
  entry.msg = msg;
  Enqueue(std::move(entry));
}

void MessageLoop::PostQuit(int code) {
  Post(Msg{nullptr, WM_QUIT, static_cast<WPARAM>(code), 0});
}

void MessageLoop::PostTask(std::function<void()> task) {
  Entry entry;
  entry.kind = Kind::Task;
  entry.task = std::move(task);
  Enqueue(std::move(entry));
}

UINT MessageLoop::SetTimer(HWND window, UINT id, UINT elapseMs) {
  if (elapseMs == 0) elapseMs = 1;
  KillTimer(window, id);
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return 0;
  itimerspec spec{};
  spec.it_interval.tv_sec = elapseMs / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(elapseMs % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  std::uint64_t serial = m_nextSerial++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = serial;
  if (timerfd_settime(fd, 0, &spec, nullptr) != 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(fd);
    return 0;
  }
  m_timers[{window, id}] = Timer{window, id, fd, serial, false};
  m_timerBySerial[serial] = {window, id};
  return id;
}

BOOL MessageLoop::KillTimer(HWND window, UINT id) {
  auto it = m_timers.find({window, id});
  if (it == m_timers.end()) return FALSE;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  m_timerBySerial.erase(it->second.serial);
  m_timers.erase(it);
  // A tick still queued for the old timer finds no timer with its serial and is dropped.
  return TRUE;
}

void MessageLoop::KillTimers(HWND window) {
  for (auto it = m_timers.lower_bound({window, 0}); it != m_timers.end() && it->first.first == window;) {
    UINT id = it->first.second;
    ++it;
    KillTimer(window, id);
  }
}

void MessageLoop::ForgetWindow(HWND window) {
  KillTimers(window);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    if (it->kind == Kind::Message && it->msg.window == window)
      it = m_queue.erase(it);
    else
      ++it;
  }
}

void MessageLoop::Register(std::uint64_t serial, WatchRec& rec, std::uint32_t events) {
  if (rec.live && rec.registered == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = serial;
  epoll_ctl(m_epoll, rec.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, rec.fd, &ev);
  rec.inSet = true;
  rec.registered = events;
  rec.live = true;
}

void MessageLoop::Silence(WatchRec& rec) {
  if (rec.inSet) epoll_ctl(m_epoll, EPOLL_CTL_DEL, rec.fd, nullptr);
  rec.inSet = false;
  rec.live = false;
}

void MessageLoop::Arm(std::uint64_t serial, WatchRec& rec) {
  if (rec.interest != 0) {
    // The interest stays registered, level-triggered, for as long as it does not change.
    Register(serial, rec, ToEpoll(rec.interest));
    rec.reported = false;
    return;
  }
  // Without interest a hang-up or an error is reported once (a one-shot registration: kept, it
  // would be reported without end); a watch that has been told of an event since its interest
  // was last set stays silent until an interest is set again.
  if (!rec.live) return;
  if (rec.reported) {
    Silence(rec);
    return;
  }
  Register(serial, rec, EPOLLONESHOT);
}

std::uint64_t MessageLoop::Watch(int fd, std::uint32_t interest, WatchHandler handler) {
  std::uint64_t serial = m_nextSerial++;
  WatchRec rec{fd, interest, std::move(handler)};
  epoll_event ev{};
  ev.events = interest ? ToEpoll(interest) : EPOLLONESHOT;
  ev.data.u64 = serial;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  rec.inSet = true;
  rec.registered = ev.events;
  rec.live = true;
  m_watches.emplace(serial, std::move(rec));
  return serial;
}

void MessageLoop::SetInterest(std::uint64_t watch, std::uint32_t interest) {
  auto it = m_watches.find(watch);
  if (it == m_watches.end()) return;
  it->second.interest = interest;
  // While its handler runs the watch stays as it is; the dispatch registers the new interest.
  if (!it->second.dispatching) Arm(watch, it->second);
}

void MessageLoop::PostWatchEvent(std::uint64_t watch, std::uint32_t events) {
  auto it = m_watches.find(watch);
  if (it == m_watches.end()) return;
  it->second.pendingEvents |= events;
  if (it->second.queued) return;
  it->second.queued = true;
  Entry entry;
  entry.kind = Kind::WatchEvent;
  entry.key = watch;
  Enqueue(std::move(entry));
}

void MessageLoop::Unwatch(std::uint64_t watch) {
  auto it = m_watches.find(watch);
  if (it == m_watches.end()) return;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  m_watches.erase(it);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto q = m_queue.begin(); q != m_queue.end();) {
    if (q->kind == Kind::WatchEvent && q->key == watch)
      q = m_queue.erase(q);
    else
      ++q;
  }
}

void MessageLoop::Poll(int timeoutMs) {
  epoll_event events[64];
  int n = epoll_wait(m_epoll, events, 64, timeoutMs);
  for (int i = 0; i < n; ++i) {
    std::uint64_t serial = events[i].data.u64;
    if (serial == kWakeSerial) {
      // One read takes the whole count; cleared after it, so that a post after the clearing
      // signals again (a post before it is queued already, and taken after this poll).
      std::uint64_t count;
      ssize_t taken = read(m_wakeFd, &count, sizeof count);
      (void)taken;
      m_wakePending.store(false);
      continue;
    }
    auto timer = m_timerBySerial.find(serial);
    if (timer != m_timerBySerial.end()) {
      Timer& t = m_timers[timer->second];
      std::uint64_t expirations;
      while (read(t.fd, &expirations, sizeof expirations) > 0) {
      }
      if (t.queued) continue;  // ticks coalesce: one WM_TIMER at most is waiting
      t.queued = true;
      Entry entry;
      entry.kind = Kind::Timer;
      entry.key = serial;
      Enqueue(std::move(entry));
      continue;
    }
    auto watch = m_watches.find(serial);
    if (watch == m_watches.end()) continue;
    WatchRec& rec = watch->second;
    if (rec.registered & EPOLLONESHOT) rec.live = false;  // a one-shot registration has fired
    if (rec.dispatching) {
      // A pump inside the watch's own handler: the descriptor is silent until the handler has
      // returned, when it is registered again.
      Silence(rec);
      continue;
    }
    rec.reported = true;
    PostWatchEvent(serial, FromEpoll(events[i].events));
  }
}

bool MessageLoop::HasEntries() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_queue.empty();
}

bool MessageLoop::TakeEntry(Entry& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return false;
  out = std::move(m_queue.front());
  m_queue.pop_front();
  return true;
}

bool MessageLoop::Dispatch(Entry& entry) {
  switch (entry.kind) {
    case Kind::Message: {
      if (entry.msg.message == WM_QUIT && entry.msg.window == nullptr) {
        m_quit = true;
        m_quitCode = static_cast<int>(entry.msg.wParam);
        return false;
      }
      if (entry.msg.window && QvIsWindow(entry.msg.window))
        entry.msg.window->OnMessage(entry.msg.message, entry.msg.wParam, entry.msg.lParam);
      return true;
    }
    case Kind::Task:
      if (entry.task) entry.task();
      return true;
    case Kind::Timer: {
      auto it = m_timerBySerial.find(entry.key);
      if (it == m_timerBySerial.end()) return true;  // killed or replaced meanwhile
      Timer& t = m_timers[it->second];
      t.queued = false;
      HWND window = t.window;
      UINT id = t.id;
      if (QvIsWindow(window)) window->OnMessage(WM_TIMER, id, 0);
      return true;
    }
    case Kind::WatchEvent: {
      auto it = m_watches.find(entry.key);
      if (it == m_watches.end()) return true;
      std::uint32_t events = it->second.pendingEvents;
      it->second.pendingEvents = 0;
      it->second.queued = false;
      WatchHandler handler = it->second.handler;  // the handler may unwatch itself
      const bool outer = it->second.dispatching;
      it->second.dispatching = true;
      handler(events);
      it = m_watches.find(entry.key);
      if (it == m_watches.end()) return true;
      it->second.dispatching = outer;
      if (!outer) Arm(entry.key, it->second);
      return true;
    }
  }
  return true;
}

BOOL MessageLoop::HasPending() {
  // Descriptors that are ready make Descriptor() readable: the serving loop comes back for them.
  return HasEntries() ? TRUE : FALSE;
}

BOOL MessageLoop::RunIdle() {
  if (m_quit || !m_idleArmed || !m_idle) return FALSE;
  if (!m_idle(m_idleCount++)) m_idleArmed = false;
  return m_idleArmed ? TRUE : FALSE;
}

BOOL MessageLoop::PumpPending() {
  if (m_quit) return FALSE;
  Entry entry;
  // Bounded, so that a source that is always ready cannot keep the caller here for ever.
  for (int budget = 100000; budget > 0; --budget) {
    if (!TakeEntry(entry)) {
      // The queue has run dry: what became ready meanwhile is queued, and served, before the
      // caller goes back to waiting. While entries are queued the descriptors are asked every
      // so often, so that ready ones take their turn between them.
      Poll(0);
      if (!TakeEntry(entry)) break;
    } else if (budget % kEntriesPerPoll == 0) {
      Poll(0);
    }
    // Idle work is due again after every message.
    m_idleArmed = true;
    m_idleCount = 0;
    if (!Dispatch(entry)) return FALSE;
    if (m_quit) return FALSE;
  }
  return TRUE;
}

BOOL MessageLoop::PumpMessage(BOOL wait) {
  if (m_quit) return FALSE;
  Poll(0);
  while (!HasEntries()) {
    if (!wait) return FALSE;
    if (m_idleArmed && m_idle) {
      if (!m_idle(m_idleCount++)) m_idleArmed = false;
      if (m_quit) return FALSE;
      Poll(0);
      continue;
    }
    Poll(-1);
  }
  Entry entry;
  if (!TakeEntry(entry)) return TRUE;
  // Idle work is due again after every message, timer ticks included.
  m_idleArmed = true;
  m_idleCount = 0;
  if (!Dispatch(entry)) return FALSE;
  return m_quit ? FALSE : TRUE;
}

BOOL MessageLoop::RunUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  // The quit that ended Run has been taken; a later one ends this too.
  m_quit = false;
  for (;;) {
    if (done()) return TRUE;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return FALSE;
    if (!PumpPending()) {
      m_quit = false;
      return done() ? TRUE : FALSE;
    }
    if (HasEntries() || done()) continue;
    // Waits for the next event, and looks at the clock at least every 100 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    Poll(static_cast<int>(std::clamp<long long>(left, 1, 100)));
  }
}

int MessageLoop::Run() {
  if (m_runDepth == 0) m_quit = false;
  ++m_runDepth;
  while (PumpMessage(TRUE)) {
  }
  // The outermost loop takes the quit; nested ones leave it for the loops around them.
  if (--m_runDepth == 0) m_quit = false;
  return m_quitCode;
}

}  // namespace platform
