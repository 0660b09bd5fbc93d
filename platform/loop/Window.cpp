/*
 * Keeps a process-wide set of live windows so that posting and sending reach only windows that
 * still exist. Each window is bound to the loop of the thread that constructs it, and its messages
 * go to the handler it was given.
 */
#include "platform/loop/Window.h"

#include <mutex>
#include <unordered_set>

#include "platform/system/ProcessInfo.h"

namespace {

// Every live window, so that a post to a destroyed window is refused instead of reaching freed
// memory. Posting holds this lock while it queues, destruction while it unregisters.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<HWND>& Registry() {
  static std::unordered_set<HWND> windows;
  return windows;
}

}  // namespace

// The constructing thread's loop is captured for good. From then on, posts queue on that loop and
// sends are accepted only on that thread.
QvWindowObject::QvWindowObject(Handler handler)
    : m_loop(&platform::MessageLoop::ForCurrentThread()), m_handler(std::move(handler)) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(this);
}

QvWindowObject::~QvWindowObject() {
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(this);
  }
  // The window is erased before its queue is purged. Because QvPostMessage checks under the same
  // lock, no post can land after ForgetWindow has run.
  m_loop->ForgetWindow(this);
}

LRESULT QvWindowObject::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return m_handler ? m_handler(this, message, wParam, lParam) : 0;
}

BOOL QvIsWindow(HWND window) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().count(window) ? TRUE : FALSE;
}

LRESULT QvSendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The handler runs synchronously. A call from another thread, or to a dead window, gives 0, the
  // same value a handler may return.
  if (!window || !QvIsWindow(window) || window->Loop().ThreadId() != platform::GetCurrentThreadId())
    return 0;
  return window->OnMessage(message, wParam, lParam);
}

extern "C" BOOL QvPostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!window) return FALSE;
  // The lock is held across Post, so the destructor cannot unregister the window between the check
  // and the queueing.
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (!Registry().count(window)) return FALSE;
  window->Loop().Post(platform::Msg{window, message, wParam, lParam});
  return TRUE;
}
