// CPrinterObserverWorker: the thread that follows the print system's change events for the
// observed printers. It holds the one subscription of the process, which outlives every stop and
// start of the observation: events of a pause are delivered when the observation goes on. Once a
// second it polls; added printers, deleted, modified and state changes go to its owner, without
// the worker's lock held. A lost subscription or an unreachable print system is followed by a
// new subscription and an added report, so that the owner compares the printers again. A print
// system that offers no change events, or a wait that fails, ends the worker: it tells its
// failure listener and its thread goes down.
//
// One worker follows every printer: the subscription reports the changes of all of them, so the
// printers are not split into groups of 62.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "printers/observers/ObserverListeners.h"

class CPrinterObserverWorker : public CQvThread {
 public:
  class Owner : public CPrinterAllListener {
   public:
    // A printer's state changed (every job changes it): not a change of the printer itself.
    virtual void StateChanged(const char* printer) = 0;
  };

  CPrinterObserverWorker(platform::Spooler& spooler, Owner& owner, CObserverWorkerFailureListener& failureListener,
                         DWORD pollIntervalMs = 1000);
  ~CPrinterObserverWorker() override;

  // Moves `printers` out of the list into the worker's slots and, with `withServer`, takes the
  // server's slot (printers being added); starts the thread the first time. FALSE when the list
  // is empty and no server slot is wanted, or when the thread cannot be started.
  BOOL AddPrinters(std::vector<ShortPrinterInfo>& printers, BOOL withServer);
  // Stops the observation without waiting: the slots are emptied and nothing is polled or
  // reported until printers are added again. The thread and the subscription stay.
  void SignalStop();
  // Ends the thread (waits for it). The subscription is kept for the next AddPrinters.
  void End();
  // Ends the subscription on the print system (after End).
  void CancelSubscription();

  // Workers that exist, counted from their creation.
  static int Count() { return s_count.load(); }

 protected:
  BOOL OnEvent(UINT index, platform::Event* event) override;
  BOOL OnTimeout() override;
  BOOL OnWaitFailed() override;

 private:
  struct Slot {
    UINT id = 0;
    std::string name;
    bool open = false;  // the print system knows the printer
  };

  // Creates the event source on first use; false when the print system has none.
  bool HasSource();
  // Tells the failure listener; FALSE, which ends the thread.
  BOOL Fail();
  void OpenNewSlots();
  // False when the print system offers no change events.
  bool Poll();
  // Slot of the printer, or -1.
  int FindSlot(const std::string& name) const;

  static std::atomic<int> s_count;

  platform::Spooler& m_spooler;
  Owner& m_owner;
  CObserverWorkerFailureListener& m_failureListener;
  const DWORD m_pollIntervalMs;
  std::mutex m_lock;  // slots and flags; the source is used by the thread alone
  std::vector<Slot> m_slots;
  bool m_server = false;
  bool m_active = false;
  std::unique_ptr<platform::SpoolerEventSource> m_source;
  bool m_catchUp = false;        // compare the printers once subscribed again
  bool m_outageLogged = false;   // one error line per outage
};
