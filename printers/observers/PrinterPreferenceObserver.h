// CPrinterPreferenceObserver: follows the users' own options of the local printers (their
// lpoptions lines) and tells its listener which printer's options changed. It keeps the option
// text of each printer it saw; a printer whose line is new or different is reported, one whose
// line is gone is forgotten, so that it is reported when it comes back. Names and texts compare
// exactly; an empty text is a value like any other.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "platform/system/DirectoryWatch.h"
#include "printers/observers/ObserverListeners.h"

class CPrinterPreferenceObserver : public CQvThread {
 public:
  explicit CPrinterPreferenceObserver(platform::Spooler& spooler) : m_spooler(spooler) {}
  ~CPrinterPreferenceObserver() override { End(); }

  // Takes the current options as the snapshot and follows them. FALSE without a listener, when
  // the print system does not answer or the thread cannot be started.
  BOOL Start(CPreferenceListener* listener);
  // Reports nothing until the next start; does not wait.
  void Pause();
  // Ends the thread (waits for it).
  void End();
  // Looks at the options again (what a change of an option file does).
  void Wake();

 protected:
  BOOL OnEvent(UINT index, platform::Event* event) override;
  // Whether this observer follows the printer: the local ones.
  virtual bool Follows(const platform::SpoolerPrinter& printer) const { return !printer.isRemote; }

 private:
  // The option text of each followed printer; false when the print system does not answer.
  bool ReadOptions(std::map<std::string, std::string>& options);

  platform::Spooler& m_spooler;
  std::mutex m_lock;
  CPreferenceListener* m_listener = nullptr;
  bool m_active = false;
  std::map<std::string, std::string> m_snapshot;
  platform::DirectoryWatch m_watch;
};

// The same for the queues of printers on other machines.
class CNetworkPrinterPreferenceObserver : public CPrinterPreferenceObserver {
 public:
  using CPrinterPreferenceObserver::CPrinterPreferenceObserver;
  ~CNetworkPrinterPreferenceObserver() override { End(); }

 protected:
  bool Follows(const platform::SpoolerPrinter& printer) const override { return printer.isRemote; }
};
