/*
 * Creates a process notifier under a fixed class name, with a callback that routes messages to
 * OnMessage and another that only logs messages from foreign users. Broadcast posts the change
 * message, and OnMessage forwards a matching message to the sink.
 */
#include "printers/list/ConfigChangeNotifier.h"

#include "foundation/log/DebugLog.h"

namespace {
constexpr const char* kModule = "PrinterList";
}  // namespace

CConfigChangeNotifier::CConfigChangeNotifier(CConfigChangesSink* sink) : m_sink(sink) {
  const bool created = m_target.Create(
      kClassName, [this](UINT message, WPARAM wParam, LPARAM lParam) { OnMessage(message, wParam, lParam); },
      [](unsigned uid) {
        LogMessage(LOG_WARNING, kModule, "Notifier: ignored a message of user %u (neither this user nor root).", uid);
      });
  // On failure the notifier stays closed, so Broadcast later does nothing.
  if (!created) {
    LogMessage(LOG_ERROR, kModule, "Notifier: CreateWindow failed with error %u.",
               static_cast<unsigned>(m_target.ErrorNumber()));
    LogMessage(LOG_ERROR, kModule, "Notifier: %s", m_target.Error().c_str());
    return;
  }
  LogMessage(LOG_INFO, kModule, "Configuration changes notifier initialized.");
}

void CConfigChangeNotifier::Broadcast() {
  if (m_target.IsOpen()) m_target.Broadcast(WM_CONFIG_CHANGED, kConfigChangedParam, 0);
}

void CConfigChangeNotifier::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  // Both the message and its parameter must match; anything else is ignored.
  if (message != WM_CONFIG_CHANGED || wParam != kConfigChangedParam) return;
  if (m_sink == nullptr) {
    LogMessage(LOG_ERROR, kModule, "Notifier: Invalid sink/window assignment.");
    return;
  }
  m_sink->ConfigChanged();
}
