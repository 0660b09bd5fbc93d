// Change events of the print system: printers added, deleted, modified (PPD, options, location)
// and state changes. A source holds one subscription and is polled; what happened between two
// polls, or while nobody polled, is kept by the print system and delivered at the next poll.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct SpoolerEvent {
  enum class Kind { Added, Deleted, Modified, StateChanged };
  Kind kind = Kind::Modified;
  std::string printer;
};

class SpoolerEventSource {
 public:
  enum class PollResult {
    Ok,           // `events` holds what happened since the last poll (maybe nothing)
    Lost,         // the subscription is gone (expired, cancelled, scheduler restarted without it)
    Unreachable,  // the print system did not answer
    Dropped,      // `events` holds what is left: the print system dropped older ones
  };

  virtual ~SpoolerEventSource() = default;
  // Creates the subscription (a no-op while one is held). False when the print system refuses it
  // or does not answer; LastErrorText says why.
  virtual bool Subscribe() = 0;
  virtual bool IsSubscribed() const = 0;
  // The events since the last poll, oldest first. Renews the subscription before it runs out.
  // After Lost the source holds no subscription: Subscribe again.
  virtual PollResult Poll(std::vector<SpoolerEvent>& events) = 0;
  // Ends the subscription on the print system.
  virtual void Cancel() = 0;
  virtual std::string LastErrorText() const = 0;
};

}  // namespace platform
