/*
 * Follows remote printer queues on a thread. Start takes a snapshot of the names under m_lock and
 * starts the thread once. Each wake runs OnEvent, which reads the names without the lock, compares
 * them with the snapshot and replaces it. It then calls the listener after the lock is released.
 */
#include "printers/observers/NetworkPrinterObserver.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/print/SharedPrinterRead.h"

namespace {
constexpr const char* kModule = "PrinterObserver";
}  // namespace

bool CNetworkPrinterObserver::ReadNames(std::set<std::string>& names) {
  names.clear();
  std::vector<platform::SpoolerPrinter> printers;
  if (!platform::SharedPrinterRead::Read(m_spooler, printers)) {
    LogMessage(LOG_ERROR, kModule, "Reading the remote printers failed (%s); they are read again at the next change.",
               m_spooler.LastErrorText().c_str());
    return false;
  }
  for (const platform::SpoolerPrinter& printer : printers) {
    if (printer.isRemote) names.insert(printer.name);
  }
  return true;
}

BOOL CNetworkPrinterObserver::Start(CPrinterAddRemoveListener* listener) {
  if (listener == nullptr) return FALSE;
  std::set<std::string> names;
  // When this read fails, m_known stays false, and the first later read that succeeds becomes the
  // snapshot without any report.
  const bool known = ReadNames(names);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_snapshot = std::move(names);
    m_known = known;
    m_listener = listener;
    m_active = true;
  }
  if (IsRunning()) return TRUE;
  CQvThread::Stop();  // collects a thread that ended on its own
  if (!CreateEvents(1) || !CQvThread::Start()) {
    LogMessage(LOG_ERROR, nullptr, "Cannot start NetworkPrinterObserver because its thread cannot be started");
    // This is the class's own Stop, which clears the snapshot and the active mark, so nothing is
    // reported.
    Stop();
    return FALSE;
  }
  return TRUE;
}

void CNetworkPrinterObserver::Stop() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_snapshot.clear();
  m_known = false;
  m_active = false;
}

void CNetworkPrinterObserver::End() {
  Stop();
  CQvThread::Stop();
}

void CNetworkPrinterObserver::Wake() {
  if (platform::Event* event = GetEvent(0)) event->Set();
}

BOOL CNetworkPrinterObserver::OnEvent(UINT, platform::Event*) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_active) return TRUE;
  }
  std::set<std::string> names;
  if (!ReadNames(names)) return TRUE;
  bool added = false;
  bool removed = false;
  CPrinterAddRemoveListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked again because Stop may have run during the unlocked read; without this, a stopped
    // observer would refill its snapshot.
    if (!m_active) return TRUE;  // stopped meanwhile
    if (m_known) {
      // Example: snapshot {A, B} and names now {B, C} give added (C) and removed (A), so both
      // calls are made.
      for (const std::string& name : names) added = added || m_snapshot.count(name) == 0;
      for (const std::string& name : m_snapshot) removed = removed || names.count(name) == 0;
    }
    m_snapshot = std::move(names);
    m_known = true;
    listener = m_listener;
  }
  // The listener is not null here because Start refuses a null listener and sets it together with
  // m_active.
  if (added) listener->Added();
  if (removed) listener->Removed();
  return TRUE;
}
