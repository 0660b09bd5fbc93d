// The output queue of the file printers: files wait in the pending list, are printed one at a
// time on a worker thread (the caller's thread never waits for the print system), move to the
// printed list and are deleted by a later delete step. The application core owns one; every
// member is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "jobs/output/QVFilePrintable.h"

class CFilePrintQueue {
 public:
  CFilePrintQueue() = default;
  // Waits for a print in progress; files still listed are left alone.
  ~CFilePrintQueue();
  CFilePrintQueue(const CFilePrintQueue&) = delete;
  CFilePrintQueue& operator=(const CFilePrintQueue&) = delete;

  // Appends a file to the pending list; null is ignored.
  void QueuePrintFile(std::unique_ptr<CQVFilePrintable> file);
  // One print step: when no file is being printed, starts printing the first pending one.
  void PrintNextQueuedFile();
  // One delete step: deletes the printed files that can be deleted; the others stay for later.
  void DeletePrintedFiles();
  // Shut-down: waits for a print in progress, moves every pending file to the printed list
  // without printing it, then runs one delete step.
  void FlushFilePrintQueue();
  // The main window's timer tick: one delete step, then one print step, whatever the interval.
  void OnFilePrintTimer();

  // Waits until the print in progress (if any) has ended.
  void WaitForFilePrint();

 private:
  // Appends a file to the printed list (logged with its path); null is ignored. Called with the
  // file-printer lock held.
  void AddPrintedFile(std::unique_ptr<CQVFilePrintable> file);
  void PrintOnWorker(std::unique_ptr<CQVFilePrintable> file);

  std::mutex m_lock;  // the file-printer lock
  std::condition_variable m_printDone;
  std::deque<std::unique_ptr<CQVFilePrintable>> m_pending;
  std::deque<std::unique_ptr<CQVFilePrintable>> m_printed;
  bool m_printing = false;
  std::thread m_worker;
};
