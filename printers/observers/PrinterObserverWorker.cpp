/*
 * Runs the worker thread, which waits on one refresh event with the poll interval as its timeout.
 * AddPrinters fills the slots and sets the refresh event. OnEvent then checks that each new slot
 * names a printer the print system lists, and every wake polls the event source, subscribing first
 * when needed. Poll turns each event into the owner's Added, Removed, PrinterChanged or
 * StateChanged depending on the slots and the server flag, reading shared state under the lock but
 * calling the owner without it. Outages and dropped events set m_catchUp, which ends a successful
 * poll with one extra Added so the owner compares the printers again.
 */
#include "printers/observers/PrinterObserverWorker.h"

#include <cerrno>
#include <set>

#include "foundation/log/DebugLog.h"
#include "platform/print/PrintStatus.h"
#include "printers/list/PrinterNames.h"

namespace {
constexpr const char* kModule = "PrinterObserverWorker";
}  // namespace

// Incremented in the constructor and decremented in the destructor.
std::atomic<int> CPrinterObserverWorker::s_count{0};

CPrinterObserverWorker::CPrinterObserverWorker(platform::Spooler& spooler, Owner& owner,
                                               CObserverWorkerFailureListener& failureListener, DWORD pollIntervalMs)
    : m_spooler(spooler), m_owner(owner), m_failureListener(failureListener), m_pollIntervalMs(pollIntervalMs) {
  ++s_count;
  LogMessage(LOG_INFO, kModule, "New observer worker created (Obj=0x%lX)",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

CPrinterObserverWorker::~CPrinterObserverWorker() {
  // End waits for the thread, so it is gone before the members it uses are destroyed.
  End();
  LogMessage(LOG_INFO, kModule, "Observer worker destroyed.");
  --s_count;
}

BOOL CPrinterObserverWorker::AddPrinters(std::vector<ShortPrinterInfo>& printers, BOOL withServer) {
  if (printers.empty() && !withServer) return FALSE;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The names are moved out, which is why the caller's vector is cleared next. Each slot starts
    // closed until OpenNewSlots checks it.
    for (ShortPrinterInfo& printer : printers) m_slots.push_back(Slot{printer.id, std::move(printer.name), false});
    printers.clear();
    // withServer only ever sets the server slot; SignalStop alone clears it.
    if (withServer) m_server = true;
    m_active = true;
  }
  if (!IsRunning()) {
    Stop();  // a thread that ended on its own is collected first
    if (!CreateEvents(1)) {
      LogMessage(LOG_ERROR, kModule, "CreateEvent failed.");
      return FALSE;
    }
    // The poll interval is the wait timeout, so OnTimeout polls once per interval between
    // refreshes.
    SetWaitTimeout(m_pollIntervalMs);
    if (!Start()) return FALSE;
    LogMessage(LOG_INFO, kModule, "Observer worker started.");
  }
  GetEvent(0)->Set();  // the refresh event
  return TRUE;
}

void CPrinterObserverWorker::SignalStop() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_active = false;
  // With the slots emptied, the next AddPrinters observes only the printers it is given.
  m_slots.clear();
  m_server = false;
}

void CPrinterObserverWorker::End() {
  if (IsRunning()) LogMessage(LOG_INFO, kModule, "Observer worker stopped.");
  Stop();
}

void CPrinterObserverWorker::CancelSubscription() {
  if (m_source) m_source->Cancel();
}

BOOL CPrinterObserverWorker::OnEvent(UINT, platform::Event*) {
  // Without change events there is nothing to observe the printers with.
  if (!HasSource()) return Fail();
  OpenNewSlots();
  return Poll() ? TRUE : Fail();
}

BOOL CPrinterObserverWorker::OnTimeout() { return Poll() ? TRUE : Fail(); }

BOOL CPrinterObserverWorker::OnWaitFailed() {
  LogMessage(LOG_ERROR, kModule, "WaitForMultipleObjects failed (Result=%u  Error=%u)!", static_cast<unsigned>(WAIT_FAILED),
             static_cast<unsigned>(errno));
  return Fail();
}

BOOL CPrinterObserverWorker::Fail() {
  // The subscription goes with the worker: nobody polls it any more.
  if (m_source) m_source->Cancel();
  m_failureListener.WorkerFailed(this);
  return FALSE;
}

bool CPrinterObserverWorker::HasSource() {
  if (m_source) return true;
  m_source = m_spooler.CreateEventSource();
  if (!m_source) {
    LogMessage(LOG_ERROR, kModule, "The print system reports no printer changes.");
    return false;
  }
  // Printers may have come or gone between the list's build and the subscription.
  m_catchUp = true;
  return true;
}

void CPrinterObserverWorker::OpenNewSlots() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const Slot& slot : m_slots)
      if (!slot.open) names.push_back(slot.name);
  }
  // No unchecked slot: the print system is not read.
  if (names.empty()) return;
  std::vector<platform::SpoolerPrinter> printers;
  // One read serves every unchecked slot.
  const bool answered = m_spooler.TryEnumPrinters(printers);
  // A printer missing from the answer is one the print system does not have; a failed read has
  // the print system's own status, or what happened instead of an answer.
  const std::string code =
      answered ? platform::PrintStatusCode(platform::kPrintStatusNotFound) : m_spooler.LastErrorCode();
  const std::string why = answered ? "the print system has no such printer (" +
                                         platform::PrintStatusText(platform::kPrintStatusNotFound) + ")"
                                   : m_spooler.LastFailureText();
  std::set<std::string> known;
  // Membership here is exact and case-sensitive, while FindSlot matches ASCII case-insensitively.
  for (const auto& p : printers) known.insert(p.name);
  std::lock_guard<std::mutex> guard(m_lock);
  UINT failed = 0;
  for (Slot& slot : m_slots) {
    if (slot.open) continue;
    LogMessage(LOG_INFO, kModule, "Opening printer '%s'...", slot.name.c_str());
    // Slots "A" and "B" against an answer listing only "A" leave B closed, and the count below
    // logs 1 printer.
    slot.open = answered && known.count(slot.name) != 0;
    if (!slot.open) {
      // Tried again at the next refresh.
      LogMessage(LOG_ERROR, kModule, "OpenPrinter '%s' failed with %s: %s.", slot.name.c_str(), code.c_str(),
                 why.c_str());
      ++failed;
    }
  }
  LogMessage(LOG_INFO, kModule, "Now observing %u printers.", static_cast<unsigned>(m_slots.size() - failed));
}

int CPrinterObserverWorker::FindSlot(const std::string& name) const {
  for (size_t i = 0; i < m_slots.size(); ++i) {
    if (PrinterNamesEqualAsciiNoCase(m_slots[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

bool CPrinterObserverWorker::Poll() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A stopped worker neither subscribes nor polls. It returns true because false would end the
    // thread.
    if (!m_active) return true;
  }
  if (!HasSource()) return false;
  if (!m_source->IsSubscribed()) {
    // A failed subscription does not end the worker: the next timeout tries again, and m_catchUp
    // asks for a comparison once events flow.
    if (!m_source->Subscribe()) {
      if (!m_outageLogged) {
        LogMessage(LOG_ERROR, kModule, "Subscribing to printer changes failed: %s. Trying again every second.",
                   m_source->LastErrorText().c_str());
      }
      m_outageLogged = true;
      m_catchUp = true;
      return true;
    }
    LogMessage(LOG_INFO, kModule, "Printserver observation started.");
  }
  std::vector<platform::SpoolerEvent> events;
  switch (m_source->Poll(events)) {
    case platform::SpoolerEventSource::PollResult::Lost:
      LogMessage(LOG_WARNING, kModule, "Printer change subscription lost (%s); subscribing again.",
                 m_source->LastErrorText().c_str());
      // Returns before the events and the catch-up report, which wait for a poll that succeeds.
      m_catchUp = true;
      return true;
    case platform::SpoolerEventSource::PollResult::Unreachable:
      if (!m_outageLogged) {
        LogMessage(LOG_ERROR, kModule, "Polling printer changes failed: %s. Trying again every second.",
                   m_source->LastErrorText().c_str());
      }
      m_outageLogged = true;
      m_catchUp = true;
      return true;
    // The events that did arrive are still delivered, and m_catchUp adds an Added at the end of
    // this poll.
    case platform::SpoolerEventSource::PollResult::Dropped:
      LogMessage(LOG_WARNING, kModule, "%s; comparing the printers again.", m_source->LastErrorText().c_str());
      m_catchUp = true;
      break;
    case platform::SpoolerEventSource::PollResult::Ok:
      break;
  }
  // The outage's error line reached the administrator: so does its end.
  if (m_outageLogged) LogNotice(kModule, "Printer changes are followed again: %s answers again.", m_spooler.SchedulerName().c_str());
  m_outageLogged = false;

  for (const platform::SpoolerEvent& event : events) {
    using Kind = platform::SpoolerEvent::Kind;
    UINT id = 0;
    std::string name;
    bool report = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // A stop from another thread between two events ends the delivery at once.
      if (!m_active) return true;
      const int slot = FindSlot(event.printer);
      if (event.kind == Kind::Deleted) {
        if (slot >= 0) {
          LogMessage(LOG_INFO, kModule, "Printer '%s' deleted.", m_slots[slot].name.c_str());
          m_slots.erase(m_slots.begin() + slot);
        }
        // A deletion is reported for an observed printer, or for any printer while the server slot
        // is taken. Its slot is erased first, so a later Modified for that name finds nothing.
        report = slot >= 0 || m_server;
      } else if (event.kind == Kind::Modified && slot >= 0 && m_slots[slot].open) {
        id = m_slots[slot].id;
        name = m_slots[slot].name;
        report = true;
      } else if (event.kind == Kind::Added) {
        report = m_server;
      } else if (event.kind == Kind::StateChanged) {
        // State changes are reported for every printer, observed or not.
        report = true;
      }
    }
    if (!report) continue;
    switch (event.kind) {
      case Kind::Added: m_owner.Added(); break;
      case Kind::Deleted: m_owner.Removed(); break;
      // Modified reports carry no new name. Their id and name were copied from the slot before the
      // lock was released.
      case Kind::Modified: m_owner.PrinterChanged(id, name.c_str(), nullptr); break;
      case Kind::StateChanged: m_owner.StateChanged(event.printer.c_str()); break;
    }
  }
  if (m_catchUp) {
    m_catchUp = false;
    // One Added after the events makes the owner compare the whole list, even when no add event
    // arrived.
    m_owner.Added();
  }
  return true;
}
