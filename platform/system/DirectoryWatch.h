// Change notification for a few folders (inotify): an event is set whenever a file in one of
// them is written, created, deleted or renamed. A folder that does not exist yet is watched
// through its parent until it is created.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/Event.h"

namespace platform {

class DirectoryWatch {
 public:
  DirectoryWatch() = default;
  ~DirectoryWatch() { Stop(); }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Watches `folders`; `changed` (which outlives the watch) is set at every change. False when
  // inotify cannot be had; the reason is in Error().
  bool Start(const std::vector<std::string>& folders, Event& changed);
  void Stop();
  const std::string& Error() const { return m_error; }

 private:
  void Run();
  void AddWatches();

  std::vector<std::string> m_folders;
  Event* m_changed = nullptr;
  int m_inotify = -1;
  std::unique_ptr<Event> m_stop;  // made at the start: an idle watch holds no descriptor
  std::unique_ptr<std::thread> m_thread;
  std::string m_error;
};

}  // namespace platform
