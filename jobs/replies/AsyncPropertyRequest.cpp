/*
 * Runs printer-property requests on detached worker threads under a process-wide cap, each request
 * with its own id. Create takes a free id from a shared pool, and the destructor gives it back.
 * Start reserves a place in the running count, then the worker runs InitInstance, which fills the
 * result, marks it done and posts the completion with the id.
 */
#include "jobs/replies/AsyncPropertyRequest.h"

#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/log/DebugLog.h"

namespace {

std::atomic<long> g_running{0};

// Ids of request objects that still exist, and the last id handed out.
struct IdPool {
  std::mutex mutex;
  std::set<int> inUse;
  int last = 10;
};

IdPool& Ids() {
  static IdPool pool;
  return pool;
}

}  // namespace

PropsRequest PropsRequestFromParameter(DWORD parameter) {
  // Example: parameter 0x5 sets bits 0 and 2, so flag 0 (from bit 2) and flag 9 (from bit 0) are 1
  // and the rest are 0.
  static constexpr int kBits[10] = {2, 1, 3, 4, 5, 6, 7, 8, 9, 0};
  PropsRequest flags;
  for (int i = 0; i < 10; ++i) {
    flags[i] = (parameter >> kBits[i]) & 1u;
  }
  return flags;
}

std::shared_ptr<CAsyncPropertyRequest> CAsyncPropertyRequest::Create(HWND window, int printerId,
                                                                     const PropsRequest& flags) {
  IdPool& pool = Ids();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // At most one full round of ids is tried, starting after the last one handed out; the first id
  // ever is 11 because last starts at 10.
  for (int tries = kFirstId; tries <= kLastId; ++tries) {
    pool.last = pool.last >= kLastId ? kFirstId : pool.last + 1;
    if (pool.inUse.insert(pool.last).second) {
      return std::shared_ptr<CAsyncPropertyRequest>(
          new CAsyncPropertyRequest(window, printerId, flags, pool.last));
    }
  }
  return nullptr;
}

CAsyncPropertyRequest::CAsyncPropertyRequest(HWND window, int printerId, const PropsRequest& flags, int id)
    : m_window(window), m_lParam(id), m_printerId(printerId), m_flags(flags) {}

CAsyncPropertyRequest::~CAsyncPropertyRequest() {
  IdPool& pool = Ids();
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.inUse.erase(static_cast<int>(m_lParam));
}

std::vector<BYTE> CAsyncPropertyRequest::TakeResult() {
  std::vector<BYTE> bytes(m_result.GetData(), m_result.GetData() + m_result.GetLength());
  m_result.Close();
  return bytes;
}

long CAsyncPropertyRequest::GetRunningCount() { return g_running.load(); }

BOOL CAsyncPropertyRequest::Start(std::shared_ptr<IPrinterPropertySource> source, PostMessageFn post) {
  if (m_running.load() || m_done.load()) {
    return FALSE;
  }
  // Reserve a place among the running requests before the thread exists.
  long running = g_running.load();
  // A failed exchange reloads the count and checks the cap again, so concurrent starts never push
  // it past kMaxInFlight.
  do {
    if (running >= kMaxInFlight) {
      return FALSE;
    }
  } while (!g_running.compare_exchange_weak(running, running + 1));
  m_source = std::move(source);
  m_post = std::move(post);
  m_running.store(true, std::memory_order_release);
  try {
    // The thread shares ownership of the request: it may outlive the connection that started it.
    std::thread([self = shared_from_this()]() mutable {
      self->InitInstance();
      // The thread drops its share before the count falls, so a count of zero means no worker
      // still holds a request.
      self.reset();
      g_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    m_running.store(false);
    g_running.fetch_sub(1);
    return FALSE;
  }
  return TRUE;
}

BOOL CAsyncPropertyRequest::InitInstance() {
  LogMessage(LOG_INFO, "Proto", "Processing printer property request for %i.", m_printerId);
  if (m_result.GetLength() > 0) {
    m_result.Close();
  }
  // A missing source or a failed build leaves the result closed, which TakeResult hands back as
  // empty.
  if (!m_source || !m_source->GetPrinterProps(m_printerId, m_result, m_flags)) {
    m_result.Close();
  }
  // Done is published before the post, so the window's handler already sees IsDone TRUE and can
  // take the result.
  m_done.store(true, std::memory_order_release);
  if (m_post) {
    m_post(m_window, WM_PROPERTY_REQUEST_DONE, m_wParam, m_lParam);
  }
  m_source.reset();
  m_running.store(false, std::memory_order_release);
  return FALSE;
}
