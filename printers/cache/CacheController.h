// CCacheController: schedules the gathering of printer-properties entries for the property cache.
// One worker per printer being gathered, at most a configured number at a time (cancelled workers
// count until they end), further requests queued oldest first, stale requests cancelled. Called
// with the printer list's lock held; calls the list back only with its own lock released. The
// controller owns its workers: ended ones are deleted as the next starts, and its destruction
// waits for every worker's thread to end, so that none outlives the printer list.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "printers/cache/CacheWorker.h"
#include "printers/list/PrinterInfo.h"

class CCacheController : public CCacheWorkerEventListener {
 public:
  static constexpr int kDefaultMaxWorkers = 10;

  CCacheController();
  ~CCacheController() override;
  CCacheController(const CCacheController&) = delete;
  CCacheController& operator=(const CCacheController&) = delete;

  // 0 (or less) means the default of 10.
  void SetMaxWorkers(int n);
  BOOL RequestAll(const std::vector<CPrinterInfo*>& printers, CCacheEventListener* listener, BOOL keepRunning);
  BOOL RequestOne(const CPrinterInfo* printer, CCacheEventListener* listener);
  void CancelAll();

  void OnWorkerCompleted(CCacheWorker* worker, int id, const char* printer, const CAdvMemFile* entry) override;
  void OnWorkerFailed(CCacheWorker* worker, int id) override;

  // Replaces the builder the workers use (tests stand in for slow drivers with it).
  void SetGatherer(CachePropertyGatherer gatherer);

 private:
  bool HasRoom() const;
  // Starts a worker for the printer and records it as active; false when it cannot be created.
  bool StartWorker(const CPrinterInfo& printer);
  // Starts a worker when there is room, else queues a copy of the record.
  bool StartOrQueue(const CPrinterInfo& printer);
  void StartNext();
  // "<what> (active worker=.../canceled worker=.../pending jobs=...)<end>"
  void LogCounts(const char* what, const char* end = "");
  void RemoveCanceled(CCacheWorker* worker);
  // Deletes the workers that have ended (their threads are done at once).
  void DeleteEndedWorkers();
  // Waits for every worker's thread to end and deletes it; without the lock, which their reports
  // take.
  void JoinWorkers();

  std::list<CPrinterInfo> m_pending;
  std::map<int, CCacheWorker*> m_active;
  std::list<CCacheWorker*> m_canceled;
  // Every worker started and not yet deleted (the two above point into it).
  std::list<std::unique_ptr<CCacheWorker>> m_workers;
  std::recursive_mutex m_lock;
  int m_maxWorkers = kDefaultMaxWorkers;
  CCacheEventListener* m_listener = nullptr;
  CachePropertyGatherer m_gatherer;
  std::shared_ptr<CCacheWorkerLink> m_link;
};
