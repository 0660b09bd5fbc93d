/*
 * Passes bytes between the host and the connection's protocol engine under two locks. The
 * recursive protocol lock guards the engine and the finishing list, and the queue lock guards only
 * the reply deque. Replies come back through the queue sender set in Open, which queues a copy and
 * then calls the notice. Read hands them out oldest first. Open, Close and End all go through
 * EndEngine, which always empties the queue.
 */
#include "channel_library/connections/VCConn.h"

#include <new>
#include <utility>

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/Proto.h"

CVCConn::CVCConn(std::function<void()> onReply) : m_onReply(std::move(onReply)) {}

CVCConn::~CVCConn() { End(); }

int CVCConn::Open(const CClientContext& context) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  // The previous engine's connection end runs before the new engine exists, and its unread replies
  // are dropped, so the new engine's start byte is first in the queue.
  EndEngine();
  try {
    m_pProto = std::make_unique<CProto>(context, 1, nullptr);
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "VCConn", "No memory for the protocol engine of a channel connection");
    return -1;
  }
  // The sender must be set before InitPeerConn, because that call queues the connection-start byte
  // through it.
  m_pProto->SetQueueSender([this](const BYTE* data, UINT length) { return Enqueue(data, length); });
  m_pProto->InitPeerConn();
  return 0;
}

void CVCConn::EndEngine() {
  if (m_pProto) {
    if (!m_pProto->IsFinished()) m_pProto->OnConnClose();
    // IsFinished is asked again because the connection end may have finished the engine; only an
    // engine that is still unfinished is kept.
    if (m_pProto->IsFinished()) {
      m_pProto.reset();
    } else {
      // It ends on its own (its job has come whole, or its message box waits for the user); nobody
      // reads what it still answers.
      m_pProto->SetQueueSender([](const BYTE*, UINT) { return 0; });
      m_finishing.push_back(std::move(m_pProto));
    }
  }
  // The old engine's unread replies go with it: a later connection of the id must not read them.
  std::lock_guard<std::mutex> queueLock(m_queueLock);
  m_queue.clear();
}

void CVCConn::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  EndEngine();
}

void CVCConn::End() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  EndEngine();
  // Engines still finishing their jobs end with the library; a job that came whole goes on at
  // its document's worker.
  m_finishing.clear();
}

int CVCConn::Write(UINT length, const BYTE* data) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (!m_pProto) return -1;
  m_pProto->GetReceivedData(length, data);
  return 0;
}

int CVCConn::Enqueue(const BYTE* data, UINT length) {
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    try {
      m_queue.emplace_back(data, length);
    } catch (const std::bad_alloc&) {
      LogMessage(LOG_ERROR, "VCConn", "No memory to queue a reply of %u bytes", length);
      return -1;
    }
  }
  // The notice runs after the queue lock is released, so a notice that reads the queue on this
  // thread does not block on the non-recursive mutex.
  if (m_onReply) m_onReply();
  return 0;
}

int CVCConn::Read(BYTE* buffer, UINT size, UINT* received) {
  if (buffer == nullptr || received == nullptr) return -1;
  // Only the queue lock is taken, so a host read never waits for the protocol lock.
  std::lock_guard<std::mutex> lock(m_queueLock);
  *received = 0;
  if (m_queue.empty()) return 0;
  CQueueEntry& head = m_queue.front();
  *received = head.Take(buffer, size);
  // A block leaves the queue only once it is read whole: a 100-byte reply read with size 60 gives
  // 60 bytes and stays at the head, then gives 40 and is popped.
  if (head.GetSize() == 0) m_queue.pop_front();
  return 0;
}

CProto* CVCConn::FindRendererJob(QVEMFJOB job) {
  // Callers hold the protocol lock; job 0 means no renderer job and matches nothing.
  if (job == 0) return nullptr;
  if (m_pProto && m_pProto->GetRendererJob() == job) return m_pProto.get();
  for (const std::unique_ptr<CProto>& engine : m_finishing)
    if (engine->GetRendererJob() == job) return engine.get();
  return nullptr;
}

BOOL CVCConn::HasRendererJob(QVEMFJOB job) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  return FindRendererJob(job) != nullptr ? TRUE : FALSE;
}

void CVCConn::OnViewNotify(QVEMFJOB job, UINT code) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (CProto* engine = FindRendererJob(job)) engine->OnRendererNotification(code);
}

void CVCConn::OnViewClosedByUser(QVEMFJOB job, UINT code) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (CProto* engine = FindRendererJob(job)) engine->OnRendererStopPrint(static_cast<int>(code));
}

std::vector<QVEMFJOB> CVCConn::GetRendererJobs() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  std::vector<QVEMFJOB> jobs;
  if (m_pProto && m_pProto->GetRendererJob() != 0) jobs.push_back(m_pProto->GetRendererJob());
  for (const std::unique_ptr<CProto>& engine : m_finishing)
    if (engine->GetRendererJob() != 0) jobs.push_back(engine->GetRendererJob());
  return jobs;
}

void CVCConn::OnKeepAliveTick() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (m_pProto) m_pProto->OnKeepAliveTick();
  // Finished engines are removed before the tick, so only those still working get one.
  std::erase_if(m_finishing, [](const std::unique_ptr<CProto>& engine) { return engine->IsFinished(); });
  for (const std::unique_ptr<CProto>& engine : m_finishing) engine->OnKeepAliveTick();
}
