// CConfigChangeNotifier: tells the client's other processes of the same user that this one saved
// its printer list, and hears them. Each process has one, standing in for a hidden window of the
// class below; a message of another process makes its sink reload the configuration.
#pragma once

#include "platform/system/ProcessNotifier.h"
#include "platform/loop/WindowMessage.h"

// Posted to the other processes after each save of the printer list with broadcast.
constexpr UINT WM_CONFIG_CHANGED = WM_USER;
constexpr WPARAM kConfigChangedParam = 0x541231;

class CConfigChangesSink {
 public:
  virtual ~CConfigChangesSink() = default;
  virtual void ConfigChanged() = 0;
};

class CConfigChangeNotifier {
 public:
  static constexpr const char* kClassName = "{7E83FCC6-E629-4f64-92D5-60E1D8767A09}";

  // Receives on the calling thread's message loop; `sink` outlives the notifier.
  explicit CConfigChangeNotifier(CConfigChangesSink* sink);
  virtual ~CConfigChangeNotifier() = default;
  CConfigChangeNotifier(const CConfigChangeNotifier&) = delete;
  CConfigChangeNotifier& operator=(const CConfigChangeNotifier&) = delete;

  // Posts WM_CONFIG_CHANGED to every other process's notifier.
  void Broadcast();
  bool IsOpen() const { return m_target.IsOpen(); }

 private:
  void OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

  CConfigChangesSink* m_sink;
  platform::ProcessNotifier m_target;
};
