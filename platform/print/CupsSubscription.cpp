/*
 * Keeps one pull-style printer subscription on the CUPS scheduler. Subscribe creates it and
 * records its id; Poll fetches the events after the last sequence number seen, turns the four
 * printer events into SpoolerEvents and renews the lease once half of it has passed; Cancel ends
 * it. All three share m_id (zero or less means no subscription), m_nextSequence and the renewal
 * time, so Poll reports Lost until Subscribe has succeeded. Each failure leaves a readable message
 * in m_error through NoteError.
 */
#include "platform/print/CupsSubscription.h"

#include <cups/cups.h>

#include <string_view>

#include "platform/print/SchedulerConnection.h"

namespace platform {

namespace {

// The events asked for on Create-Printer-Subscriptions; KindOf maps exactly these keywords back,
// so a keyword added here needs a case there or its events are dropped.
const char* const kEvents[] = {"printer-added", "printer-deleted", "printer-modified",
                               "printer-state-changed"};

// Every request here is addressed to the scheduler itself rather than to a printer, and carries
// the current CUPS user as the requester.
ipp_t* NewServerRequest(ipp_op_t op) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// Takes status codes from 0 up to successful-ok-events-complete as success, so the "ok but"
// variants count as success too.
bool Succeeded(ipp_status_t status) { return status <= IPP_STATUS_OK_EVENTS_COMPLETE; }

// False for any other keyword, leaving `kind` untouched.
bool KindOf(std::string_view keyword, SpoolerEvent::Kind& kind) {
  if (keyword == "printer-added") kind = SpoolerEvent::Kind::Added;
  else if (keyword == "printer-deleted") kind = SpoolerEvent::Kind::Deleted;
  else if (keyword == "printer-modified") kind = SpoolerEvent::Kind::Modified;
  else if (keyword == "printer-state-changed") kind = SpoolerEvent::Kind::StateChanged;
  else return false;
  return true;
}

}  // namespace

// Prefixes the scheduler's last error text with the operation name, e.g. "Renew-Subscription:
// <text>".
void CupsSubscription::NoteError(const char* what) {
  std::string why = LastSchedulerErrorText();
  // A request that was answered with success but carried nothing the subscription needs.
  if (why.empty()) why = "the answer carried no subscription";
  m_error = std::string(what) + ": " + why;
}

bool CupsSubscription::Subscribe() {
  // Already subscribed: a second call creates no second subscription.
  if (m_id > 0) return true;
  ipp_t* request = NewServerRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
  ippAddStrings(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events",
                static_cast<int>(sizeof(kEvents) / sizeof(kEvents[0])), nullptr, kEvents);
  // The scheduler drops the subscription if it is not renewed within this many seconds.
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", m_leaseSeconds);
  ipp_t* response = DoSchedulerRequest(request, "/");
  int id = 0;
  // An answer without a positive notify-subscription-id counts as a failure even when its status
  // is success.
  if (response && Succeeded(LastSchedulerStatus())) {
    if (ipp_attribute_t* attr = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER))
      id = ippGetInteger(attr, 0);
  }
  ippDelete(response);
  if (id <= 0) {
    NoteError("Create-Printer-Subscriptions");
    return false;
  }
  m_id = id;
  // A new subscription's events are numbered from 1, so the counter restarts with it.
  m_nextSequence = 1;
  // Renews at half the lease, e.g. after 300 s of a 600 s lease, which leaves the other half for a
  // late poll.
  m_renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(m_leaseSeconds / 2);
  m_error.clear();
  return true;
}

bool CupsSubscription::Renew() {
  ipp_t* request = NewServerRequest(IPP_OP_RENEW_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_id);
  ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", m_leaseSeconds);
  ippDelete(DoSchedulerRequest(request, "/"));
  if (!Succeeded(LastSchedulerStatus())) {
    NoteError("Renew-Subscription");
    return false;
  }
  // A failed renewal leaves m_renewAt in the past, so every later Poll tries again.
  m_renewAt = std::chrono::steady_clock::now() + std::chrono::seconds(m_leaseSeconds / 2);
  return true;
}

SpoolerEventSource::PollResult CupsSubscription::Poll(std::vector<SpoolerEvent>& events) {
  events.clear();
  // Without a subscription nothing is asked; the caller has to Subscribe first.
  if (m_id <= 0) return PollResult::Lost;
  if (std::chrono::steady_clock::now() >= m_renewAt && !Renew()) {
    // Not renewed: it may still be alive (a busy scheduler); the poll below tells.
  }
  ipp_t* request = NewServerRequest(IPP_OP_GET_NOTIFICATIONS);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", m_id);
  // Asks only for events numbered from the next one not yet seen.
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", m_nextSequence);
  ipp_t* response = DoSchedulerRequest(request, "/");
  const ipp_status_t status = LastSchedulerStatus();
  if (!response || !Succeeded(status)) {
    ippDelete(response);
    NoteError("Get-Notifications");
    // These statuses mean the subscription is gone or may not be read, so the id is dropped and
    // IsSubscribed turns false; other failures such as no connection keep it for the next poll.
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_POSSIBLE ||
        status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED) {
      m_id = 0;
      return PollResult::Lost;
    }
    return PollResult::Unreachable;
  }
  // Each event is its own event-notification group; the outer loop finds the start of a group and
  // the inner loop reads it to its end, so neither needs its own increment.
  bool gap = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;) {
    while (attr && ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) attr = ippNextAttribute(response);
    if (!attr) break;
    SpoolerEvent event;
    bool known = false;
    int sequence = 0;
    int subscription = 0;
    for (; attr && ippGetGroupTag(attr) == IPP_TAG_EVENT_NOTIFICATION; attr = ippNextAttribute(response)) {
      const char* name = ippGetName(attr);
      if (!name) continue;
      std::string_view n(name);
      if (n == "notify-subscribed-event") {
        const char* keyword = ippGetString(attr, 0, nullptr);
        // An event of another kind still advances the sequence below but is not reported.
        known = keyword && KindOf(keyword, event.kind);
      } else if (n == "notify-sequence-number") {
        sequence = ippGetInteger(attr, 0);
      } else if (n == "notify-subscription-id") {
        subscription = ippGetInteger(attr, 0);
      } else if (n == "printer-name") {
        const char* text = ippGetString(attr, 0, nullptr);
        event.printer = text ? text : "";
      }
    }
    // Skips events of another subscription and events already delivered (a sequence below the next
    // expected one).
    if ((subscription != 0 && subscription != m_id) || sequence < m_nextSequence) continue;
    // The scheduler keeps a limited number of events: a jump means some were dropped.
    if (sequence > m_nextSequence) gap = true;
    // E.g. next expected 5, event numbered 8: gap is noted and the next poll asks from 9.
    m_nextSequence = sequence + 1;
    // Events read before a gap are still handed out along with the Dropped result.
    if (known) events.push_back(std::move(event));
  }
  ippDelete(response);
  // Dropped tells the caller that some changes were missed, so it can read the printers afresh.
  if (gap) {
    m_error = "the print system dropped events of the subscription";
    return PollResult::Dropped;
  }
  return PollResult::Ok;
}

void CupsSubscription::Cancel() {
  // Nothing to cancel when no subscription is held.
  if (m_id <= 0) return;
  ipp_t* request = NewServerRequest(IPP_OP_CANCEL_SUBSCRIPTION);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_id);
  ippDelete(DoSchedulerRequest(request, "/"));
  if (!Succeeded(LastSchedulerStatus())) NoteError("Cancel-Subscription");
  // The id is dropped even when the cancel fails; the scheduler then ends the subscription when
  // its lease runs out.
  m_id = 0;
}

}  // namespace platform
