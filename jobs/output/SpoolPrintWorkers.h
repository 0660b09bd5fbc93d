// CSpoolPrintWorkers: the print-outs of complete spool files, each on a thread of its own, so that
// extracting and printing a large archive never holds up the connections. A stop asks every
// running print-out to end (unprinted) and waits for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class CSpoolPrintWorkers {
 public:
  CSpoolPrintWorkers() = default;
  ~CSpoolPrintWorkers();
  CSpoolPrintWorkers(const CSpoolPrintWorkers&) = delete;
  CSpoolPrintWorkers& operator=(const CSpoolPrintWorkers&) = delete;

  // Runs `work` on a new thread; it is handed the stop flag to watch. FALSE when stopped already
  // (nothing runs) or no thread could be started.
  bool Start(std::function<void(const std::atomic<bool>& stop)> work);
  // Sets the stop flag and waits for every running print-out.
  void StopAll();
  std::size_t GetRunningCount();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  // Joins the workers that have finished. Called with the lock held.
  void ReapFinished();

  std::mutex m_lock;
  std::list<Worker> m_workers;
  std::atomic<bool> m_stop{false};
};
