// Resolves a host name to its first IPv4 address on a thread of its own, so that a slow or absent
// name server never holds up the loop. The answer comes back as a task on the loop of the thread
// that started the lookup; a lookup that takes longer than its bound ends with WSAETIMEDOUT.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/text/WinTypes.h"

namespace platform {

class MessageLoop;

class HostLookup {
 public:
  // `error` is 0 with the address as dotted text, WSAHOST_NOT_FOUND when the name does not
  // resolve (now), WSAETIMEDOUT past the bound.
  using Callback = std::function<void(int error, const std::string& address)>;

  // Starts the lookup of `host`; `done` runs on `loop`'s thread unless Cancel ran first.
  static std::shared_ptr<HostLookup> Start(MessageLoop& loop, const std::string& host, DWORD timeoutMs,
                                           Callback done);
  // No answer is delivered after this returns. Call it on the loop's thread before the loop goes.
  void Cancel();

  // The dotted text of `host` when it already is an IPv4 address, else empty.
  static std::string NumericAddress(const std::string& host);

  struct State;

 private:
  explicit HostLookup(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

}  // namespace platform
