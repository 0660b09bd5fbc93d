// CQtApplicationHost: the toolkit's application object of a program or library thread, made on the
// calling thread when the process has none. Without a display the offscreen platform stands in,
// so that the toolkit never ends the process for lack of one.
#pragma once

#include <memory>
#include <string>

class QApplication;

class CQtApplicationHost {
 public:
  // Makes the application object when the process has none; `programName` names it.
  explicit CQtApplicationHost(const std::string& programName);
  ~CQtApplicationHost();
  CQtApplicationHost(const CQtApplicationHost&) = delete;
  CQtApplicationHost& operator=(const CQtApplicationHost&) = delete;

  // This thread can use the application object: it made it, or the object lives on this thread.
  bool IsUsable() const;
  // A display the user sees: not the offscreen stand-in.
  bool HasDisplay() const;
  // No display: the offscreen stand-in was taken although the configured platform (xcb when none
  // is) was asked for first.
  bool IsHeadless() const;
  // The platform list the application object is made with: the configured platform (xcb when
  // none is), with the offscreen stand-in after it.
  static std::string PlatformList();

 private:
  std::unique_ptr<QApplication> m_pApp;
  bool m_bForeign = false;
  // QT_QPA_PLATFORM names a platform without a display (offscreen, minimal): chosen, not a fallback.
  bool m_bHeadlessChosen = false;
  // The arguments live as long as the application object.
  std::string m_name;
  std::string m_platformSwitch;
  std::string m_platform;
  int m_argc = 0;
  char* m_argv[4] = {};
};
