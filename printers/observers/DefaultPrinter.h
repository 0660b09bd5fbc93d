// CDefaultPrinter: follows the print system's default destination (LPDEST or PRINTER, the
// lpoptions "Default" line, the server's default) and tells its listener when it changes. It
// looks again whenever an lpoptions file changes and whenever it is woken (a printer's state
// changed: the server's default changes that way).
#pragma once

#include <mutex>
#include <string>

#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "platform/system/DirectoryWatch.h"
#include "printers/observers/ObserverListeners.h"

class CDefaultPrinter : public CQvThread {
 public:
  explicit CDefaultPrinter(platform::Spooler& spooler) : m_spooler(spooler) {}
  ~CDefaultPrinter() override { End(); }

  // Remembers the current default and follows it. FALSE without a listener or when the thread
  // cannot be started.
  BOOL Start(CDefaultPrinterListener* listener);
  // Reports nothing until the next start; does not wait.
  void Pause();
  // Ends the thread (waits for it).
  void End();
  // Looks at the default again.
  void Wake();

 protected:
  BOOL OnEvent(UINT index, platform::Event* event) override;

 private:
  platform::Spooler& m_spooler;
  std::mutex m_lock;
  CDefaultPrinterListener* m_listener = nullptr;
  bool m_active = false;
  bool m_resync = false;
  std::string m_resyncName;
  std::string m_current;  // the thread's own once it runs
  bool m_unreadLogged = false;  // the thread's own: a failed read is logged once until one succeeds
  platform::DirectoryWatch m_watch;
};
