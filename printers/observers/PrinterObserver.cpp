/*
 * Passes the controller's delayed reports and the immediate add/remove reports on to the printer
 * list's listener. StartObserver stores the observed printers and the listener under the lock,
 * then starts the controller and, with add/remove detection, the network observer; a failure in
 * either stops both. PrintersAddedOrRemoved reads the print system's printers and matches them by
 * name against the snapshot to build exact added and deleted lists. PrinterChanged keeps the
 * snapshot's names current, and listeners are copied out under the lock and called without it.
 */
#include "printers/observers/PrinterObserver.h"

#include "foundation/log/DebugLog.h"
#include "printers/list/PrinterNames.h"

namespace {
constexpr const char* kModule = "PrinterObserver";
}  // namespace

CPrinterObserver::CPrinterObserver(platform::Spooler& spooler, std::chrono::milliseconds quietPeriod,
                                   DWORD pollIntervalMs)
    : m_spooler(spooler), m_controller(spooler, quietPeriod, pollIntervalMs), m_network(spooler) {}

CPrinterObserver::~CPrinterObserver() {
  // The observation is stopped before Shutdown ends the threads that call into this object.
  Stop();
  Shutdown();
}

BOOL CPrinterObserver::StartObserver(const std::vector<ShortPrinterInfo>& printers,
                                     CPrinterObserverListener* listener, BOOL detectChange,
                                     BOOL detectAddRemove) {
  LogMessage(LOG_INFO, kModule, "Starting observer (PrinterCount=%d, DetectChange=%i, DetectAddRemove=%i)...",
             static_cast<int>(printers.size()), detectChange, detectAddRemove);
  if (listener == nullptr || (!detectChange && !detectAddRemove)) return FALSE;
  // Ends any earlier observation, which also empties the snapshot, before the new one is stored.
  Stop();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_snapshot = printers;
    m_listener = listener;
  }
  // Without change detection the controller gets no printers and only watches additions and
  // removals, while the snapshot still holds the full list for the comparisons.
  const BOOL started = m_controller.StartObserving(detectChange ? printers : std::vector<ShortPrinterInfo>{},
                                                   detectAddRemove, this);
  LogMessage(LOG_INFO, kModule, detectChange ? "Starting change/add/remove observer returned %i."
                                             : "Starting add/remove observer returned %i.",
             started);
  if (started && detectAddRemove) {
    const BOOL network = m_network.Start(this);
    LogMessage(LOG_INFO, kModule, "Starting network observer returned %i.", network);
    // A failed network observer undoes the whole start, so the caller is not left with a
    // half-running observation.
    if (!network) {
      Stop();
      return FALSE;
    }
  }
  if (!started) {
    Stop();
    return FALSE;
  }
  return TRUE;
}

void CPrinterObserver::Stop() {
  LogMessage(LOG_INFO, kModule, "Stopping observer...");
  m_controller.Stop();
  m_network.Stop();
  std::lock_guard<std::mutex> guard(m_lock);
  m_snapshot.clear();
}

void CPrinterObserver::Shutdown() {
  m_network.End();
  m_controller.Shutdown();
}

void CPrinterObserver::SetStateListener(StateListener listener) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_stateListener = std::move(listener);
}

void CPrinterObserver::PrintersAddedOrRemoved(bool added, bool removed) {
  if (added) LogMessage(LOG_INFO, kModule, "Printer was added.");
  if (removed) LogMessage(LOG_INFO, kModule, "Printer was removed.");
  std::vector<platform::SpoolerPrinter> printers;
  // When the read fails nothing is reported.
  if (!m_spooler.TryEnumPrinters(printers)) {
    LogMessage(LOG_ERROR, kModule, "Reading the print system's printers failed (%s); the printer list is kept.",
               m_spooler.LastErrorText().c_str());
    return;
  }
  std::vector<NewPrinterEntry> newPrinters;
  std::vector<ShortPrinterInfo> deleted;
  CPrinterObserverListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    listener = m_listener;
    // Each printer in the answer can match only one known printer, and names compare ASCII
    // case-insensitively. With a snapshot of "A" and "a" and an answer of "A", the first entry
    // claims index 0 and the second finds nothing free, so it counts as deleted.
    std::vector<bool> matched(printers.size(), false);
    for (const ShortPrinterInfo& known : m_snapshot) {
      bool found = false;
      for (size_t i = 0; i < printers.size() && !found; ++i) {
        if (!matched[i] && PrinterNamesEqualAsciiNoCase(printers[i].name, known.name)) {
          matched[i] = true;
          found = true;
        }
      }
      if (!found) deleted.push_back(known);
    }
    for (size_t i = 0; i < printers.size(); ++i) {
      if (!matched[i]) newPrinters.push_back(NewPrinterEntry{printers[i].name, printers[i].driver});
    }
  }
  // The listener was copied under the lock and is called without it, so a handler that calls Stop
  // or StartObserver does not block on the non-recursive m_lock.
  if (listener == nullptr) return;
  LogMessage(LOG_INFO, kModule, "Found %d new printers...", static_cast<int>(newPrinters.size()));
  // An add report that finds nothing new and nothing gone sends nothing at all.
  if (!newPrinters.empty() && !deleted.empty()) {
    LogMessage(LOG_INFO, kModule, "Additionally found %d deleted printers...", static_cast<int>(deleted.size()));
    listener->PrinterAddedAndDeleted(newPrinters, deleted);
  } else if (!newPrinters.empty()) {
    listener->PrinterAdded(newPrinters);
  } else if (!deleted.empty() || removed) {
    LogMessage(LOG_INFO, kModule, "Found %d deleted printers...", static_cast<int>(deleted.size()));
    listener->PrinterDeleted(deleted);
  }
}

void CPrinterObserver::PrinterChanged(UINT id, const char* name, const char* newName) {
  LogMessage(LOG_INFO, kModule, "Printer has changed.");
  CPrinterObserverListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    listener = m_listener;
  }
  if (listener != nullptr) listener->PrinterChanged(id, name, newName);
  // Only a rename whose old name is given updates the snapshot, so the next add/remove comparison
  // finds the printer under its new name instead of reporting it deleted and new.
  if (newName == nullptr || *newName == '\0' || name == nullptr) return;
  std::lock_guard<std::mutex> guard(m_lock);
  for (ShortPrinterInfo& known : m_snapshot) {
    if (known.id == id && known.name == name) {
      LogMessage(LOG_INFO, kModule, "Snapshot list updated '%s' -> '%s'.", name, newName);
      known.name = newName;
    }
  }
}

void CPrinterObserver::StateChanged(const char* printer) {
  StateListener listener;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    listener = m_stateListener;
  }
  // A null name reaches the state listener as an empty string, since a std::string cannot be built
  // from null.
  if (listener) listener(printer ? printer : "");
}
