// CNetworkPrinterObserver: follows the names of the queues of printers on other machines and
// tells its listener at once, without the quiet period, when one came or went. Whenever it is
// woken (the print system reported a printer added or deleted) it compares the remote queues'
// names with those it saw before; names compare exactly. Every wake is looked at while it is
// started; while stopped, a wake is only taken, and the next start reads the names anew.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "printers/observers/ObserverListeners.h"

class CNetworkPrinterObserver : public CQvThread {
 public:
  explicit CNetworkPrinterObserver(platform::Spooler& spooler) : m_spooler(spooler) {}
  ~CNetworkPrinterObserver() override { End(); }

  // Takes the remote queues' names as they are now and reports to `listener` from now on; the
  // thread is started the first time. FALSE without a listener or when the thread cannot be
  // started. A print system that does not answer now is asked again at the next wake.
  BOOL Start(CPrinterAddRemoveListener* listener);
  // Forgets the names and reports nothing until the next start. The thread keeps running;
  // nothing is waited for.
  void Stop();
  // Ends the thread (waits for it).
  void End();
  // Compares the names again.
  void Wake();

 protected:
  BOOL OnEvent(UINT index, platform::Event* event) override;

 private:
  // The names of the remote queues; false when the print system does not answer.
  bool ReadNames(std::set<std::string>& names);

  platform::Spooler& m_spooler;
  std::mutex m_lock;  // the names, the flags and the listener
  std::set<std::string> m_snapshot;
  bool m_known = false;  // the snapshot was read since the start
  bool m_active = false;
  CPrinterAddRemoveListener* m_listener = nullptr;
};
