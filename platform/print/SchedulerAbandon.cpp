/*
 * Each Binding joins the shared State's list under its lock and becomes the thread's current
 * binding, putting the earlier one back when it ends. Abandon sets the flag and shuts down every
 * listed binding's noted connection. ThreadAbandoned reads the flag through the thread's binding.
 */
#include "platform/print/SchedulerAbandon.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform {

struct SchedulerAbandon::State {
  std::mutex lock;
  std::atomic<bool> abandoned{false};
  std::vector<Binding*> bindings;
};

namespace {
thread_local SchedulerAbandon::Binding* t_binding = nullptr;
}  // namespace

SchedulerAbandon::SchedulerAbandon() : m_state(std::make_shared<State>()) {}

SchedulerAbandon::~SchedulerAbandon() = default;

// Holding its own shared_ptr keeps State alive if the SchedulerAbandon ends first; m_outer saves
// the thread's earlier binding.
SchedulerAbandon::Binding::Binding(SchedulerAbandon& abandon) : m_state(abandon.m_state), m_outer(t_binding) {
  std::lock_guard<std::mutex> lock(m_state->lock);
  m_state->bindings.push_back(this);
  t_binding = this;
}

SchedulerAbandon::Binding::~Binding() {
  std::lock_guard<std::mutex> lock(m_state->lock);
  std::erase(m_state->bindings, this);
  t_binding = m_outer;
}

void SchedulerAbandon::Abandon() {
  std::lock_guard<std::mutex> lock(m_state->lock);
  m_state->abandoned = true;
  // A wait for the answer ends as soon as the connection under it is shut down; the connection
  // itself stays the thread's, which closes it.
  for (const Binding* binding : m_state->bindings) {
    // m_http is read under the same lock NoteThreadConnection writes it with.
    const int fd = binding->m_http != nullptr ? httpGetFd(binding->m_http) : -1;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
}

// A thread without a binding is never abandoned.
bool SchedulerAbandon::ThreadAbandoned() { return t_binding != nullptr && t_binding->m_state->abandoned.load(); }

void SchedulerAbandon::NoteThreadConnection(http_t* http) {
  Binding* binding = t_binding;
  // Only a bound thread's connection is noted, so Abandon reaches no other.
  if (binding == nullptr) return;
  std::lock_guard<std::mutex> lock(binding->m_state->lock);
  binding->m_http = http;
}

}  // namespace platform
