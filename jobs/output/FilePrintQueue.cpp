#include "jobs/output/FilePrintQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/DebugLog.h"

namespace {

const char kModule[] = "QVFilePrinter";

struct Queue {
  std::mutex lock;  // the file-printer lock
  std::condition_variable printDone;
  std::deque<std::unique_ptr<CQVFilePrintable>> pending;
  std::deque<std::unique_ptr<CQVFilePrintable>> printed;
  bool printing = false;
  std::thread worker;

  ~Queue() {
    if (worker.joinable()) worker.join();
  }
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

void AddPrintedLocked(Queue& q, std::unique_ptr<CQVFilePrintable> file) {
  if (!file) return;
  LogMessage(LOG_ERROR, kModule, "adding to list: %s", file->GetPath().c_str());
  q.printed.push_back(std::move(file));
}

void PrintOnWorker(CQVFilePrintable* raw) {
  std::unique_ptr<CQVFilePrintable> file(raw);
  if (!file->Print()) {
    // Deleted like a printed file, but never silently.
    LogMessage(LOG_ERROR, kModule, "printing failed, file will be deleted unprinted: %s",
               file->GetPath().c_str());
  }
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  AddPrintedLocked(q, std::move(file));
  q.printing = false;
  q.printDone.notify_all();
}

}  // namespace

void QueuePrintFile(std::unique_ptr<CQVFilePrintable> file) {
  if (!file) return;
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  q.pending.push_back(std::move(file));
}

void PrintNextQueuedFile() {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> guard(q.lock);
  if (q.printing || q.pending.empty()) return;
  // The previous worker has finished its work (printing is false); reap it.
  if (q.worker.joinable()) q.worker.join();
  std::unique_ptr<CQVFilePrintable> file = std::move(q.pending.front());
  q.pending.pop_front();
  q.printing = true;
  q.worker = std::thread(PrintOnWorker, file.release());
}

void DeletePrintedFiles() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  if (q.printed.empty()) return;
  for (auto it = q.printed.begin(); it != q.printed.end();) {
    if ((*it)->Remove())
      it = q.printed.erase(it);
    else
      ++it;
  }
  if (q.printed.empty()) LogMessage(LOG_INFO, kModule, "list empty again");
}

void AddPrintedFile(std::unique_ptr<CQVFilePrintable> file) {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  AddPrintedLocked(q, std::move(file));
}

void WaitForFilePrint() {
  Queue& q = TheQueue();
  std::unique_lock<std::mutex> guard(q.lock);
  q.printDone.wait(guard, [&] { return !q.printing; });
  if (q.worker.joinable()) {
    std::thread worker = std::move(q.worker);
    guard.unlock();
    worker.join();
  }
}

void FlushFilePrintQueue() {
  WaitForFilePrint();
  Queue& q = TheQueue();
  {
    std::lock_guard<std::mutex> guard(q.lock);
    while (!q.pending.empty()) {
      AddPrintedLocked(q, std::move(q.pending.front()));
      q.pending.pop_front();
    }
  }
  DeletePrintedFiles();
}

void OnFilePrintTimer() {
  DeletePrintedFiles();
  PrintNextQueuedFile();
}

std::size_t GetPendingPrintFileCount() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.pending.size();
}

std::size_t GetPrintedFileCount() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.printed.size();
}

bool IsPrintingFile() {
  Queue& q = TheQueue();
  std::lock_guard<std::mutex> guard(q.lock);
  return q.printing;
}
