#include "channel_library/connections/VCConn.h"

#include <new>

#include "foundation/log/DebugLog.h"
#include "jobs/protocol/Proto.h"

CVCConn::CVCConn() = default;

CVCConn::~CVCConn() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  EndEngine();
}

int CVCConn::Open(const CClientContext& context) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  EndEngine();
  try {
    m_pProto = std::make_unique<CProto>(context, 1, nullptr);
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "VCConn", "No memory for the protocol engine of a channel connection");
    return -1;
  }
  m_pProto->SetQueueSender([this](const BYTE* data, UINT length) { return Enqueue(data, length); });
  m_pProto->InitPeerConn();
  return 0;
}

void CVCConn::EndEngine() {
  if (m_pProto) {
    if (!m_pProto->IsFinished()) m_pProto->OnConnClose();
    m_pProto.reset();
  }
  // The old engine's unread replies go with it: a later connection of the id must not read them.
  std::lock_guard<std::mutex> queueLock(m_queueLock);
  m_queue.clear();
}

void CVCConn::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  EndEngine();
}

int CVCConn::Write(UINT length, const BYTE* data) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (!m_pProto) return -1;
  m_pProto->GetReceivedData(length, data);
  return 0;
}

int CVCConn::Enqueue(const BYTE* data, UINT length) {
  std::lock_guard<std::mutex> lock(m_queueLock);
  try {
    m_queue.emplace_back(data, length);
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, "VCConn", "No memory to queue a reply of %u bytes", length);
    return -1;
  }
  return 0;
}

int CVCConn::Read(BYTE* buffer, UINT size, UINT* received) {
  if (buffer == nullptr || received == nullptr) return -1;
  std::lock_guard<std::mutex> lock(m_queueLock);
  *received = 0;
  if (m_queue.empty()) return 0;
  CQueueEntry& head = m_queue.front();
  *received = head.Take(buffer, size);
  if (head.GetSize() == 0) m_queue.pop_front();
  return 0;
}

void CVCConn::OnViewNotify(UINT code) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (m_pProto) m_pProto->OnRendererNotification(code);
}

void CVCConn::OnViewClosedByUser(UINT code) {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (m_pProto) m_pProto->OnRendererStopPrint(static_cast<int>(code));
}

QVEMFJOB CVCConn::GetRendererJob() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  return m_pProto ? m_pProto->GetRendererJob() : 0;
}

void CVCConn::OnKeepAliveTick() {
  std::lock_guard<std::recursive_mutex> lock(m_protoLock);
  if (m_pProto) m_pProto->OnKeepAliveTick();
}
