// CCacheWorker: one thread that gathers one printer's properties entry for the property cache and
// reports it to the cache controller. The worker deletes itself when its thread ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  // Creates and starts a worker for the printer. nullptr on failure.
  static CCacheWorker* RequestProps(const CPrinterInfo* printer, std::shared_ptr<CCacheWorkerLink> link,
                                    CachePropertyGatherer gatherer = nullptr);
  // Waits until no worker of the process runs, at most `timeoutMs`; FALSE when some still run.
  static BOOL WaitForPendingWorkers(DWORD timeoutMs);
  static long RunningWorkers() { return s_running.load(); }
  // Gathers with the properties builder.
  static BOOL GatherProperties(const std::string& printer, BOOL zippedPpd, CAdvMemFile& entry);

  void Cancel() { m_canceled.exchange(1); }
  bool IsCanceled() const { return m_canceled.load() == 1; }
  int GetId() const { return m_id; }

 private:
  CCacheWorker();
  ~CCacheWorker();
  // The thread's body: gathers, reports, deletes the worker and only then stops counting it.
  void InitInstance();

  int m_id = 0;
  std::string m_printer;
  BOOL m_zippedPpd = FALSE;
  std::shared_ptr<CCacheWorkerLink> m_link;
  std::atomic<long> m_canceled{0};
  CachePropertyGatherer m_gatherer;
  CAdvMemFile m_entry{1024};

  static std::atomic<long> s_running;
};
