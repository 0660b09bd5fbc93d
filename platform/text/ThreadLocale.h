// The character classification of one thread: a library inside another program leaves the
// program's own locale alone and gives only its own thread the user's LC_CTYPE.
#pragma once

#include <string>

namespace platform {

class ThreadCtypeLocale {
 public:
  // The user's LC_CTYPE (from the environment) for the calling thread; the thread keeps the
  // process's locale when it cannot be had.
  ThreadCtypeLocale();
  // Gives the thread back the locale it had. Must run on the same thread.
  ~ThreadCtypeLocale();
  ThreadCtypeLocale(const ThreadCtypeLocale&) = delete;
  ThreadCtypeLocale& operator=(const ThreadCtypeLocale&) = delete;

  // The name of the thread's LC_CTYPE now, e.g. "C.UTF-8".
  const std::string& Name() const { return m_name; }

 private:
  void* m_locale = nullptr;
  void* m_previous = nullptr;
  std::string m_name;
};

}  // namespace platform
