// CPrinterPreferenceObserver: follows the users' own options of the local printers (their
// lpoptions lines) and tells its listener which printer's options changed. Its snapshot keeps the
// option text of each printer it saw, as bytes; a printer whose line is new or different is
// reported, one whose line is gone is forgotten, so that it is reported when it comes back.
// Names and texts compare exactly; an empty text is a value like any other.
//
// The option files are watched wherever the print system keeps them (the server root and the
// user's folder, platform::PrinterOptionFolders), for both observers alike and for every kind of
// change to a file in them: neither has a place or a kind of change of its own to choose.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/memory/Buffer.h"
#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "platform/system/DirectoryWatch.h"
#include "printers/observers/ObserverListeners.h"

// One printer of the snapshot: the bytes of its option text as last seen.
struct DevModeEntry {
  std::string printer;
  Quorvane::System::Types::CBuffer<unsigned char> devmode;
};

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

  // The snapshot := the option text of every followed printer as it is now. FALSE when the print
  // system does not answer or an entry cannot be made.
  BOOL CreateSnapshot();
  // The following three are called with the lock held.
  // The entry of exactly this printer, or null.
  DevModeEntry* FindSnapshotEntry(const std::string& printer);
  // Enters the printer with a copy of `size` bytes (none for an empty text). FALSE without a
  // name, without data for a size, or without memory.
  BOOL AddSnapshotEntry(const std::string& printer, const unsigned char* data, UINT size);
  // The printer's option text now: TRUE when it is to be reported, that is when the printer is
  // new in the snapshot or its text differs; the snapshot then holds the new text.
  BOOL UpdateSnapshotEntry(const std::string& printer, const std::string& text);

 private:
  // The option text of each followed printer; false when the print system does not answer.
  bool ReadOptions(std::map<std::string, std::string>& options);

  platform::Spooler& m_spooler;
  std::mutex m_lock;
  CPreferenceListener* m_listener = nullptr;
  bool m_active = false;
  // The snapshot, by printer name.
  std::map<std::string, DevModeEntry> m_snapshot;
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
