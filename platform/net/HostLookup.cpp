/*
 * Runs each IPv4 name lookup as a blocking call on a detached thread and delivers its answer, or a
 * timeout, as a task on the starting loop. The resolver thread, the waiting thread, the posted
 * task and the HostLookup handle all hold the same State through shared_ptr, so it outlives
 * whichever finishes last, and its mutex guards every field. Clearing `loop` under that mutex is
 * how both Cancel and delivery make sure the callback runs at most once.
 */
#include "platform/net/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/loop/MessageLoop.h"

namespace platform {

struct HostLookup::State {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int error = 0;
  std::string address;
  // Cleared by Cancel: nobody waits for the answer any more.
  MessageLoop* loop = nullptr;
  Callback callback;
};

namespace {

// Only the first address getaddrinfo returns is kept; any getaddrinfo failure, temporary ones
// included, becomes WSAHOST_NOT_FOUND.
void Resolve(const std::string& host, int& error, std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    error = WSAHOST_NOT_FOUND;
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  error = 0;
  address = text;
}

}  // namespace

std::string HostLookup::NumericAddress(const std::string& host) {
  in_addr addr{};
  // Empty text is refused before parsing; anything inet_pton does not take as a dotted IPv4
  // address gives empty text.
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::shared_ptr<HostLookup> HostLookup::Start(MessageLoop& loop, const std::string& host, DWORD timeoutMs,
                                              Callback done) {
  auto state = std::make_shared<State>();
  state->loop = &loop;
  state->callback = std::move(done);
  // The resolver call cannot be interrupted: it runs on a thread that may outlive the bound and
  // then only drops its answer. A second thread waits for it with the bound and delivers.
  std::thread([state, host] {
    int error = 0;
    std::string address;
    Resolve(host, error, address);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->error = error;
    state->address = address;
    state->finished.notify_all();
  }).detach();
  std::thread([state, timeoutMs] {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->done; }))
      state->error = WSAETIMEDOUT;
    if (!state->loop) return;
    const int error = state->error;
    const std::string address = state->done ? state->address : std::string();
    state->loop->PostTask([state, error, address] {
      Callback callback;
      {
        std::lock_guard<std::mutex> inner(state->mutex);
        if (!state->loop) return;  // cancelled while the answer was queued
        // Cleared here so that no second delivery can happen and a Cancel after this point does
        // nothing.
        state->loop = nullptr;
        callback = std::move(state->callback);
      }
      if (callback) callback(error, address);
    });
  }).detach();
  return std::shared_ptr<HostLookup>(new HostLookup(state));
}

void HostLookup::Cancel() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->loop = nullptr;
  m_state->callback = nullptr;
}

}  // namespace platform
