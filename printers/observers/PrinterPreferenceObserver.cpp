/*
 * Follows users' own option lines for the printers this observer covers and tells a listener which
 * printers' lines are new or changed. Start takes a snapshot of the current lines under m_lock,
 * then starts a directory watch that sets event 0, which the thread handles in OnEvent. OnEvent
 * rereads all lines, compares them with the snapshot through UpdateSnapshotEntry, drops printers
 * that vanished and calls the listener after releasing the lock. Pause clears the snapshot and
 * makes OnEvent ignore changes until the next Start, while the thread and the watch keep running.
 */
#include "printers/observers/PrinterPreferenceObserver.h"

#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/print/PrinterOptions.h"
#include "platform/print/SharedPrinterRead.h"

namespace {
constexpr const char* kModule = "PrinterPreferenceObserver";
}  // namespace

// The map is cleared first, so a failed read leaves it empty. A followed printer with no options
// line is left out, and OnEvent treats it like a vanished printer.
bool CPrinterPreferenceObserver::ReadOptions(std::map<std::string, std::string>& options) {
  options.clear();
  std::vector<platform::SpoolerPrinter> printers;
  if (!platform::SharedPrinterRead::Read(m_spooler, printers)) {
    LogMessage(LOG_ERROR, kModule, "Reading the printers for their options failed (%s).",
               m_spooler.LastErrorText().c_str());
    return false;
  }
  const std::map<std::string, std::string> lines = platform::ReadPrinterOptions();
  for (const platform::SpoolerPrinter& printer : printers) {
    if (!Follows(printer)) continue;
    const auto it = lines.find(printer.name);
    if (it != lines.end()) options[printer.name] = it->second;
  }
  return true;
}

// The lines are read before taking the lock, so the print system is never queried while m_lock is
// held. If one entry fails, the snapshot stays partly filled and FALSE is returned.
BOOL CPrinterPreferenceObserver::CreateSnapshot() {
  LogMessage(LOG_INFO, kModule, "Creating initial devmode snapshot...");
  std::map<std::string, std::string> options;
  if (!ReadOptions(options)) return FALSE;
  std::lock_guard<std::mutex> guard(m_lock);
  m_snapshot.clear();
  for (const auto& [name, text] : options) {
    if (!AddSnapshotEntry(name, reinterpret_cast<const unsigned char*>(text.data()), static_cast<UINT>(text.size()))) {
      return FALSE;
    }
  }
  return TRUE;
}

DevModeEntry* CPrinterPreferenceObserver::FindSnapshotEntry(const std::string& printer) {
  const auto it = m_snapshot.find(printer);
  return it != m_snapshot.end() ? &it->second : nullptr;
}

BOOL CPrinterPreferenceObserver::AddSnapshotEntry(const std::string& printer, const unsigned char* data, UINT size) {
  // A size of 0 is accepted with any pointer and gives an entry with an empty buffer.
  if (printer.empty() || (size > 0 && data == nullptr)) return FALSE;
  // An entry already in the map is reused and overwritten. Only a newly inserted entry is erased
  // again when the resize fails, at 56.
  const auto [it, added] = m_snapshot.try_emplace(printer);
  DevModeEntry& entry = it->second;
  entry.printer = printer;
  if (!entry.devmode.Resize(size, false)) {
    if (added) m_snapshot.erase(it);
    return FALSE;
  }
  entry.devmode.CopyAt(data, size, 0);
  return TRUE;
}

// Only an unchanged text returns FALSE. A failed add or resize is logged and still returns TRUE,
// so the printer is reported anyway. Example: stored "a" and new "ab" differ in size (1 against
// 2), so the bytes are copied and TRUE is returned.
BOOL CPrinterPreferenceObserver::UpdateSnapshotEntry(const std::string& printer, const std::string& text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const UINT size = static_cast<UINT>(text.size());
  DevModeEntry* entry = FindSnapshotEntry(printer);
  if (entry == nullptr) {
    if (!AddSnapshotEntry(printer, data, size)) LogMessage(LOG_ERROR, kModule, "Can't update snapshotmap!");
    return TRUE;
  }
  // The size 0 check skips memcmp, so two empty texts count as equal whatever their data pointers
  // are.
  if (entry->devmode.GetSize() == size && (size == 0 || std::memcmp(entry->devmode.GetData(), data, size) == 0)) {
    return FALSE;
  }
  if (!entry->devmode.Resize(size, false)) {
    LogMessage(LOG_ERROR, kModule, "Can't update snapshotmap!");
    return TRUE;
  }
  entry->devmode.CopyAt(data, size, 0);
  return TRUE;
}

BOOL CPrinterPreferenceObserver::Start(CPreferenceListener* listener) {
  if (listener == nullptr) return FALSE;
  LogMessage(LOG_INFO, kModule, "Starting printer preference observer ...");
  // Clearing m_active before the rebuild makes any OnEvent that runs meanwhile return early
  // instead of diffing against a half-built snapshot.
  Pause();
  if (!CreateSnapshot()) return FALSE;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listener = listener;
    m_active = true;
  }
  // A thread that is already running keeps its watch and event, so a restart only renews the
  // snapshot and the listener.
  if (IsRunning()) return TRUE;
  Stop();
  if (!CreateEvents(1)) return FALSE;
  if (!m_watch.Start(platform::PrinterOptionFolders(), *GetEvent(0))) {
    LogMessage(LOG_ERROR, kModule, "Watching the printer option files failed: %s", m_watch.Error().c_str());
    // Each failure after the snapshot was taken calls Pause, which drops the snapshot and leaves
    // the observer inactive.
    Pause();
    return FALSE;
  }
  if (!CQvThread::Start()) {
    Pause();
    return FALSE;
  }
  return TRUE;
}

// The watch and the thread are not touched here, so change events still arrive but are ignored
// while m_active is false.
void CPrinterPreferenceObserver::Pause() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_active) LogMessage(LOG_INFO, kModule, "Stopping Printing Preference Observer ...");
  m_active = false;
  m_snapshot.clear();
}

void CPrinterPreferenceObserver::End() {
  // Deactivating first and then stopping the watch means nothing sets the event any more once the
  // thread is stopped.
  Pause();
  m_watch.Stop();
  Stop();
}

void CPrinterPreferenceObserver::Wake() {
  // Before CreateEvents has run there is no event 0, and the call does nothing.
  if (platform::Event* event = GetEvent(0)) event->Set();
}

BOOL CPrinterPreferenceObserver::OnEvent(UINT, platform::Event*) {
  LogMessage(LOG_INFO, kModule, "Got change event for printer preferences...");
  std::map<std::string, std::string> options;
  // The snapshot is left as it was, and returning TRUE keeps the thread waiting for further
  // events.
  if (!ReadOptions(options)) return TRUE;  // looked at again at the next change
  std::vector<std::string> changed;
  CPreferenceListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_active) return TRUE;
    for (const auto& [name, text] : options) {
      if (UpdateSnapshotEntry(name, text)) changed.push_back(name);
    }
    // Vanished printers are forgotten, so that they are reported when they come back.
    std::erase_if(m_snapshot, [&options](const auto& entry) { return options.count(entry.first) == 0; });
    // The listener is copied under the lock and called only after it is released, so a listener
    // that calls Pause or Start does not block on the non-recursive m_lock.
    listener = m_listener;
  }
  // Printers are reported in the map's order of names, one call each.
  for (const std::string& name : changed) listener->PrinterPreferenceChanged(name.c_str());
  return TRUE;
}
