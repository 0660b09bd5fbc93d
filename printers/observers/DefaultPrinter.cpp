#include "printers/observers/DefaultPrinter.h"

#include "foundation/log/DebugLog.h"
#include "platform/print/PrinterOptions.h"
#include "platform/print/SharedPrinterRead.h"

namespace {
constexpr const char* kModule = "PrinterObserver";
}  // namespace

BOOL CDefaultPrinter::Start(CDefaultPrinterListener* listener) {
  if (listener == nullptr) return FALSE;
  // Started under the printer list's lock: the default read ahead of it is taken. A default that
  // cannot be read leaves the one known before as the starting point.
  std::string current;
  const bool read = platform::SharedPrinterRead::GetSystemDefaultPrinter(m_spooler, current);
  if (!IsRunning()) {
    Stop();
    if (!CreateEvents(1)) return FALSE;
    if (!m_watch.Start(platform::PrinterOptionFolders(), *GetEvent(0))) {
      // The state events still wake it.
      LogMessage(LOG_ERROR, kModule, "Watching the printer option files failed: %s", m_watch.Error().c_str());
    }
    if (read) m_current = current;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_listener = listener;
      m_active = true;
    }
    if (!CQvThread::Start()) {
      LogMessage(LOG_ERROR, kModule, "Starting the default printer observer failed.");
      return FALSE;
    }
    return TRUE;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listener = listener;
    m_active = true;
    // The default as it is now is the thread's starting point.
    if (read) {
      m_resync = true;
      m_resyncName = current;
    }
  }
  Wake();
  return TRUE;
}

void CDefaultPrinter::Pause() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_active = false;
}

void CDefaultPrinter::End() {
  Pause();
  m_watch.Stop();
  Stop();
}

void CDefaultPrinter::Wake() {
  if (platform::Event* event = GetEvent(0)) event->Set();
}

BOOL CDefaultPrinter::OnEvent(UINT, platform::Event*) {
  std::string now;
  const bool read = platform::SharedPrinterRead::GetSystemDefaultPrinter(m_spooler, now);
  CDefaultPrinterListener* listener = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_resync) {
      m_resync = false;
      m_current = m_resyncName;
    }
    if (m_active) listener = m_listener;
  }
  if (!read) {
    // Not a change: the default is compared again once it can be read.
    if (!m_unreadLogged) {
      LogMessage(LOG_ERROR, kModule, "Reading the system default printer failed (%s); it is kept as '%s'.",
                 m_spooler.LastErrorText().c_str(), m_current.c_str());
    }
    m_unreadLogged = true;
    return TRUE;
  }
  m_unreadLogged = false;
  if (listener == nullptr || now == m_current) return TRUE;
  const std::string old = m_current;
  m_current = now;
  listener->DefaultPrinterChanged(old.c_str(), now.c_str());
  return TRUE;
}
