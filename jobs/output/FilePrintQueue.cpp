/*
 * Prints queued output files one at a time on a worker thread and deletes them afterwards.
 * QueuePrintFile fills the pending list; each OnFilePrintTimer tick runs a delete step and then a
 * print step. The print step hands the first pending file to the worker, which prints it and moves
 * it to the printed list, where a later delete step removes it. m_lock guards both lists,
 * m_printing and m_worker, and m_printDone wakes WaitForFilePrint once a print ends.
 */
#include "jobs/output/FilePrintQueue.h"

#include "foundation/log/DebugLog.h"

namespace {
const char kModule[] = "QVFilePrinter";
}  // namespace

CFilePrintQueue::~CFilePrintQueue() { WaitForFilePrint(); }

void CFilePrintQueue::AddPrintedFile(std::unique_ptr<CQVFilePrintable> file) {
  if (!file) return;
  LogMessage(LOG_ERROR, kModule, "adding to list: %s", file->GetPath().c_str());
  m_printed.push_back(std::move(file));
}

void CFilePrintQueue::PrintOnWorker(std::unique_ptr<CQVFilePrintable> file) {
  // A failed print still moves the file on, so it is deleted rather than retried.
  if (!file->Print()) {
    // Deleted like a printed file, but never silently.
    LogMessage(LOG_ERROR, kModule, "printing failed, file will be deleted unprinted: %s",
               file->GetPath().c_str());
  }
  std::lock_guard<std::mutex> guard(m_lock);
  AddPrintedFile(std::move(file));
  // Cleared and signalled under the lock after the file is listed, so a waiter never sees the
  // print ended before the file is on the printed list.
  m_printing = false;
  m_printDone.notify_all();
}

void CFilePrintQueue::QueuePrintFile(std::unique_ptr<CQVFilePrintable> file) {
  if (!file) return;
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending.push_back(std::move(file));
}

void CFilePrintQueue::PrintNextQueuedFile() {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_printing || m_pending.empty()) return;
  // The previous worker has finished its work (printing is false); reap it.
  if (m_worker.joinable()) m_worker.join();
  std::unique_ptr<CQVFilePrintable> file = std::move(m_pending.front());
  m_pending.pop_front();
  m_printing = true;
  // Inside PrintOnWorker the worker owns the file again as a unique_ptr.
  m_worker = std::thread([this, raw = file.release()] {
    PrintOnWorker(std::unique_ptr<CQVFilePrintable>(raw));
  });
}

void CFilePrintQueue::DeletePrintedFiles() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_printed.empty()) return;
  for (auto it = m_printed.begin(); it != m_printed.end();) {
    if ((*it)->Remove())
      it = m_printed.erase(it);
    else
      ++it;
  }
  if (m_printed.empty()) LogMessage(LOG_INFO, kModule, "list empty again");
}

void CFilePrintQueue::WaitForFilePrint() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_printDone.wait(guard, [&] { return !m_printing; });
  if (m_worker.joinable()) {
    // Taking the thread out under the lock means only this caller joins it; the join itself runs
    // unlocked so other members are not held up meanwhile.
    std::thread worker = std::move(m_worker);
    guard.unlock();
    worker.join();
  }
}

void CFilePrintQueue::FlushFilePrintQueue() {
  WaitForFilePrint();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    while (!m_pending.empty()) {
      AddPrintedFile(std::move(m_pending.front()));
      m_pending.pop_front();
    }
  }
  DeletePrintedFiles();
}

void CFilePrintQueue::OnFilePrintTimer() {
  DeletePrintedFiles();
  PrintNextQueuedFile();
}
