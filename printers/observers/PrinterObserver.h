// CPrinterObserver: the printer list's side of the observation. It keeps the observed printers
// (ID and name) and turns "printers were added or removed" into exact lists by comparing them
// with the print system's printers; an unanswered print system leaves the list as it is. With
// add/remove detection, remote queues that come or go are compared at once, without the quiet
// period (CNetworkPrinterObserver).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/print/Spooler.h"
#include "printers/observers/NetworkPrinterObserver.h"
#include "printers/observers/ObserverListeners.h"
#include "printers/observers/PrinterObserverController.h"

class CPrinterObserver : public CPrinterObserverController::Owner, public CPrinterAddRemoveListener {
 public:
  using StateListener = std::function<void(const std::string& printer)>;

  explicit CPrinterObserver(platform::Spooler& spooler,
                            std::chrono::milliseconds quietPeriod = CObserverReportQueue::kQuietPeriod,
                            DWORD pollIntervalMs = 1000);
  ~CPrinterObserver() override;

  // Observes `printers`; reports go to `listener`. FALSE when both detections are off, without a
  // listener, or when the observation cannot be started.
  BOOL StartObserver(const std::vector<ShortPrinterInfo>& printers, CPrinterObserverListener* listener,
                     BOOL detectChange, BOOL detectAddRemove);
  // Does not wait for any thread.
  void Stop();
  // Ends the threads; called without the printer list's lock.
  void Shutdown();
  // Told about state changes of printers (at once, on the observation's thread).
  void SetStateListener(StateListener listener);

  // Printers were added or removed: the print system's printers are compared with the observed
  // ones. One report goes out: both kinds together, or either alone; nothing when nothing
  // differs, except that a removal that finds nothing gone still reports an empty deletion.
  void PrintersAddedOrRemoved(bool added, bool removed) override;
  void PrinterChanged(UINT id, const char* name, const char* newName) override;
  void StateChanged(const char* printer) override;
  void PrintersComingOrGoing() override { m_network.Wake(); }
  // CPrinterAddRemoveListener: reported at once (remote printers' names).
  void Added() override { PrintersAddedOrRemoved(true, false); }
  void Removed() override { PrintersAddedOrRemoved(false, true); }

 private:
  platform::Spooler& m_spooler;
  std::mutex m_lock;  // the observed printers, the listeners
  std::vector<ShortPrinterInfo> m_snapshot;
  CPrinterObserverListener* m_listener = nullptr;
  StateListener m_stateListener;
  CPrinterObserverController m_controller;
  CNetworkPrinterObserver m_network;
};
