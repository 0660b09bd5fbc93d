// CCacheWorker: one thread that gathers one printer's properties entry for the property cache and
// reports it to the cache controller. The controller owns the worker: it deletes it, which waits
// for the thread's very end, once the worker has ended or when the controller itself goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/text/WinTypes.h"
#include "printers/properties/AdvMemFile.h"
#include "printers/list/PrinterInfo.h"

class CCacheWorker;

// Receives the finished entries of the cache (the printer list); it copies the entry, which belongs
// to the worker.
class CCacheEventListener {
 public:
  virtual ~CCacheEventListener() = default;
  virtual void OnPropertiesCached(int id, const char* printer, const CAdvMemFile* entry) = 0;
};

// Receives the outcome of a worker (the cache controller).
class CCacheWorkerEventListener {
 public:
  virtual void OnWorkerCompleted(CCacheWorker* worker, int id, const char* printer, const CAdvMemFile* entry) = 0;
  virtual void OnWorkerFailed(CCacheWorker* worker, int id) = 0;
  virtual ~CCacheWorkerEventListener() = default;
};

// The link from workers to their listener. The listener detaches itself before it ends; a callback
// in progress finishes first, and none starts afterwards.
class CCacheWorkerLink {
 public:
  explicit CCacheWorkerLink(CCacheWorkerEventListener* listener) : m_listener(listener) {}
  void Detach() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listener = nullptr;
  }

 private:
  friend class CCacheWorker;
  std::mutex m_lock;
  CCacheWorkerEventListener* m_listener;
};

// Builds the entry of one printer; TRUE with the entry filled, FALSE on failure.
using CachePropertyGatherer = std::function<BOOL(const std::string& printer, BOOL zippedPpd, CAdvMemFile& entry)>;

class CCacheWorker {
 public:
  // Creates and starts a worker for the printer, owned by the caller. nullptr on failure.
  static std::unique_ptr<CCacheWorker> RequestProps(const CPrinterInfo* printer, std::shared_ptr<CCacheWorkerLink> link,
                                                    CachePropertyGatherer gatherer = nullptr);
  // Waits for the thread to end (never call it on the worker's own thread).
  ~CCacheWorker();
  CCacheWorker(const CCacheWorker&) = delete;
  CCacheWorker& operator=(const CCacheWorker&) = delete;
  // Waits until no worker of the process runs, at most `timeoutMs`; FALSE when some still run.
  static BOOL WaitForPendingWorkers(DWORD timeoutMs);
  // Gathers with the properties builder.
  static BOOL GatherProperties(const std::string& printer, BOOL zippedPpd, CAdvMemFile& entry);

  void Cancel() { m_canceled.exchange(1); }
  bool IsCanceled() const { return m_canceled.load() == 1; }
  int GetId() const { return m_id; }
  // The thread has reported and touches nothing any more but its own end.
  bool HasEnded() const { return m_ended.load(); }

 private:
  CCacheWorker();
  // The thread's body: gathers, reports, and only then stops counting the worker as running.
  void InitInstance();

  int m_id = 0;
  std::string m_printer;
  BOOL m_zippedPpd = FALSE;
  std::shared_ptr<CCacheWorkerLink> m_link;
  std::atomic<long> m_canceled{0};
  CachePropertyGatherer m_gatherer;
  CAdvMemFile m_entry{1024};
  std::atomic<bool> m_ended{false};
  std::thread m_thread;

  static std::atomic<long> s_running;
};
