// CPrinterObserverController: collects what the worker reports and passes it on once the print
// system has been quiet for the quiet period (6 s; at the latest 30 s after the first report), on
// its own thread.
// Everything collected for a period is delivered, also when the owner restarts the observation
// while it is being delivered; a stop keeps what was collected for the next start. Stop and
// start never wait for a thread: only Shutdown does, and it is called without the list's lock.
// A worker that fails leaves the controller; the next start creates a new one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/threads/QvThread.h"
#include "platform/print/Spooler.h"
#include "printers/observers/ObserverReportQueue.h"
#include "printers/observers/PrinterObserverWorker.h"

class CPrinterObserverController : public CQvThread,
                                   public CPrinterObserverWorker::Owner,
                                   public CObserverWorkerFailureListener {
 public:
  using TimePoint = CObserverReportQueue::TimePoint;

  // Receives the reports after the quiet period, on the controller's thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Printers were added, removed, or both (or the printers must be compared again).
    virtual void PrintersAddedOrRemoved(bool added, bool removed) = 0;
    virtual void PrinterChanged(UINT id, const char* name, const char* newName) = 0;
    // At once, not after the quiet period.
    virtual void StateChanged(const char* printer) = 0;
    // At once as well: printers came or went (reported again after the quiet period).
    virtual void PrintersComingOrGoing() = 0;
  };

  explicit CPrinterObserverController(platform::Spooler& spooler,
                                      std::chrono::milliseconds quietPeriod = CObserverReportQueue::kQuietPeriod,
                                      DWORD pollIntervalMs = 1000);
  ~CPrinterObserverController() override;

  // Observes `printers` (their changes and deletion), with `addRemove` also printers being
  // added; TRUE at once without either. FALSE when a thread cannot be started.
  BOOL StartObserving(const std::vector<ShortPrinterInfo>& printers, BOOL addRemove, Owner* owner);
  // Tells the worker to stop: nothing is delivered until the next start. Does not wait.
  void Stop();
  // Ends both threads (waits for them); the subscription is kept for the next start.
  void Shutdown();
  // Ends the subscription on the print system (after Shutdown).
  void CancelSubscription();

  // From the worker.
  void Added() override;
  void Removed() override;
  void PrinterChanged(UINT id, const char* name, const char* newName) override;
  void StateChanged(const char* printer) override;
  // The worker leaves the controller; it is destroyed once its thread has gone down.
  void WorkerFailed(CPrinterObserverWorker* worker) override;

 protected:
  BOOL OnEvent(UINT index, platform::Event* event) override;
  BOOL OnTimeout() override;

 private:
  void Signal();
  // The owner while the observation runs, else null.
  Owner* ActiveOwner();
  void DeliverDue();
  // Sets the wait for the end of the current period (the lock held).
  void ArmTimeout();

  // Destroys the failed workers whose threads have ended (without the lock).
  void CollectFailedWorkers();

  platform::Spooler& m_spooler;
  const DWORD m_pollIntervalMs;
  std::mutex m_lock;
  CObserverReportQueue m_queue;
  Owner* m_owner = nullptr;
  bool m_active = false;
  // The worker, kept from one start to the next for its subscription; null before the first
  // start and after it failed.
  std::unique_ptr<CPrinterObserverWorker> m_worker;
  // Workers that failed, until their threads have gone down.
  std::vector<std::unique_ptr<CPrinterObserverWorker>> m_failed;
};
