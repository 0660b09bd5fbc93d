// The print system's change events on CUPS: one printer subscription on the scheduler with the
// "ippget" pull method, polled with Get-Notifications by sequence number and renewed before its
// lease ends. Used by one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/print/SpoolerEvents.h"

namespace platform {

class CupsSubscription : public SpoolerEventSource {
 public:
  // `leaseSeconds`: how long the scheduler keeps the subscription without a renewal.
  explicit CupsSubscription(int leaseSeconds = 600) : m_leaseSeconds(leaseSeconds) {}
  ~CupsSubscription() override = default;  // a lost process's subscription ends with its lease

  bool Subscribe() override;
  bool IsSubscribed() const override { return m_id > 0; }
  PollResult Poll(std::vector<SpoolerEvent>& events) override;
  void Cancel() override;
  std::string LastErrorText() const override { return m_error; }

 private:
  bool Renew();
  void NoteError(const char* what);

  int m_leaseSeconds;
  int m_id = 0;
  int m_nextSequence = 1;
  std::chrono::steady_clock::time_point m_renewAt;
  std::string m_error;
};

}  // namespace platform
