/*
 * Runs one printer's property gathering on its own thread. RequestProps checks the record, copies
 * its ID, name and zip flag into a new worker and starts InitInstance. InitInstance runs the
 * gatherer into the worker's entry and reports the outcome through the shared link. A process-wide
 * count of running workers rises before each thread starts and falls after its report, and
 * WaitForPendingWorkers polls that count.
 */
#include "printers/cache/CacheWorker.h"

#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "foundation/log/DebugLog.h"
#include "printers/properties/PrinterProperty.h"

namespace {
const char kModule[] = "CacheWorker";
}

std::atomic<long> CCacheWorker::s_running{0};

CCacheWorker::CCacheWorker() {
  LogMessage(LOG_INFO, kModule, "CacheWorker %lX created", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

CCacheWorker::~CCacheWorker() {
  // A worker whose thread never started has nothing to join; otherwise this blocks until
  // InitInstance has returned, report included.
  if (m_thread.joinable()) m_thread.join();
  LogMessage(LOG_INFO, kModule, "Cacheworker %lX destroyed",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
}

BOOL CCacheWorker::GatherProperties(const std::string& printer, BOOL zippedPpd, CAdvMemFile& entry) {
  CPrinterProperty property;
  if (!property.RequestProperties(printer, zippedPpd, nullptr)) {
    return FALSE;
  }
  entry.CopyFrom(property.GetEntry());
  return TRUE;
}

std::unique_ptr<CCacheWorker> CCacheWorker::RequestProps(const CPrinterInfo* printer,
                                                         std::shared_ptr<CCacheWorkerLink> link,
                                                         CachePropertyGatherer gatherer) {
  if (printer == nullptr || link == nullptr) {
    LogMessage(LOG_ERROR, kModule, "RequestProps failed: illegal null pointer among parameters.");
    return nullptr;
  }
  if (printer->m_strName.empty()) {
    LogMessage(LOG_ERROR, kModule, "RequestProps failed: illegal null pointer or empty printer name.");
    return nullptr;
  }
  LogMessage(LOG_INFO, kModule, "Requesting properties for printer Id=%i Printer=%s ...", printer->m_nID,
             printer->m_strName.c_str());
  std::unique_ptr<CCacheWorker> worker(new CCacheWorker);
  worker->m_id = printer->m_nID;
  worker->m_printer = printer->m_strName;
  worker->m_zippedPpd = printer->m_bZippedPpd;
  worker->m_link = std::move(link);
  // An empty gatherer falls back to GatherProperties.
  worker->m_gatherer = gatherer ? std::move(gatherer) : CachePropertyGatherer(&CCacheWorker::GatherProperties);
  // Counted before the thread exists, so WaitForPendingWorkers cannot see zero between the start
  // and the thread's first step; undone below when the start fails.
  s_running.fetch_add(1);
  try {
    CCacheWorker* const running = worker.get();
    // The thread holds a raw pointer, which stays valid when the unique_ptr moves to the caller,
    // because the object itself does not move and its destructor joins first.
    worker->m_thread = std::thread([running] { running->InitInstance(); });
  } catch (const std::system_error& e) {
    s_running.fetch_sub(1);
    LogMessage(LOG_ERROR, kModule, "Creating worker thread failed with error %u.", static_cast<UINT>(e.code().value()));
    return nullptr;
  }
  return worker;
}

void CCacheWorker::InitInstance() {
  BOOL ok = FALSE;
  try {
    // An exception from the gatherer leaves ok FALSE, so it is reported as a failure.
    ok = m_gatherer(m_printer, m_zippedPpd, m_entry);
  } catch (const std::exception& e) {
    LogMessage(LOG_ERROR, kModule, "Gathering properties of '%s' failed: %s", m_printer.c_str(), e.what());
  }
  {
    // The callback runs under the link's lock, so Detach waits for a report in progress and any
    // later report finds no listener.
    std::lock_guard<std::mutex> guard(m_link->m_lock);
    if (m_link->m_listener == nullptr) {
      LogMessage(LOG_ERROR, kModule, "InitInstance failed: illegal null pointer callback.");
    } else if (ok) {
      m_link->m_listener->OnWorkerCompleted(this, m_id, m_printer.c_str(), &m_entry);
    } else {
      m_link->m_listener->OnWorkerFailed(this, m_id);
    }
  }
  // Last: the owner may delete the worker from here on.
  m_ended.store(true);
  s_running.fetch_sub(1);
}

BOOL CCacheWorker::WaitForPendingWorkers(DWORD timeoutMs) {
  LogMessage(LOG_INFO, kModule, "Start waiting for pending cache worker...");
  // Polls every 5 ms until the deadline; with a timeout of 0 and any worker running it returns
  // FALSE on the first check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (s_running.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      LogMessage(LOG_ERROR, kModule, "Waiting for pending cache worker timed out (%ld still running).",
                 s_running.load());
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LogMessage(LOG_INFO, kModule, "Waiting for pending cache worker finished!");
  return TRUE;
}
