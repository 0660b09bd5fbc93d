/*
 * Keeps the id bitfield and the map from ids to connections, and every method takes the one table
 * lock. Bit n stands for id n+1. Allocation takes the lowest clear bit and grows the field by one
 * bit when all bits are set. Renderer events walk the map in ascending id order and stop at the
 * first connection whose engine holds the job.
 */
#include "channel_library/connections/VCConnTable.h"

#include <vector>

#include "foundation/log/DebugLog.h"

BOOL CVCConnTable::Init() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The field starts one bit wide, so id 1 is the first one handed out; its connection object is
  // made here, before any open.
  if (!m_ids.SetSize(1)) return FALSE;
  m_ids.ClearAll();
  m_table[1] = std::make_shared<CVCConn>(m_replyNotice);
  LogMessage(LOG_INFO, "QvnClnt", "Successfully initialized %u connection objects.", 1u);
  return TRUE;
}

UINT_PTR CVCConnTable::AllocConnectionId() {
  std::lock_guard<std::mutex> lock(m_lock);
  const UINT size = m_ids.GetSize();
  for (UINT bit = 0; bit < size; ++bit) {
    if (!m_ids.IsSet(bit)) {
      m_ids.Set(bit);
      // With bits 0 and 2 set and bit 1 clear, bit 1 is taken and id 2 is returned.
      return bit + 1;
    }
  }
  // When no bit is clear, for example three bits all set, the field grows to four, bit 3 is set
  // and id 4 is returned; 0 is returned if growing fails.
  if (!m_ids.SetSize(size + 1)) return 0;
  m_ids.Set(size);
  return static_cast<UINT_PTR>(size) + 1;
}

void CVCConnTable::ReleaseConnectionId(UINT_PTR id) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (id >= 1 && id <= m_ids.GetSize()) m_ids.Clear(static_cast<UINT>(id - 1));
}

BOOL CVCConnTable::IsAllocated(UINT_PTR id) {
  std::lock_guard<std::mutex> lock(m_lock);
  return id >= 1 && id <= m_ids.GetSize() && m_ids.IsSet(static_cast<UINT>(id - 1)) ? TRUE : FALSE;
}

int CVCConnTable::OpenConnection(UINT_PTR id, const CClientContext& context) {
  std::lock_guard<std::mutex> lock(m_lock);
  // operator[] inserts an empty entry for a new id, and it is filled on the first open; later
  // opens reuse the same object.
  std::shared_ptr<CVCConn>& conn = m_table[id];
  if (!conn) conn = std::make_shared<CVCConn>(m_replyNotice);
  return conn->Open(context);
}

void CVCConnTable::CloseConnection(UINT_PTR id) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_table.find(id);
  if (it != m_table.end()) it->second->Close();
  // The id is cleared even when the table has no connection for it; ids outside the field are
  // ignored.
  if (id >= 1 && id <= m_ids.GetSize()) m_ids.Clear(static_cast<UINT>(id - 1));
}

std::shared_ptr<CVCConn> CVCConnTable::FindConnection(UINT_PTR id) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_table.find(id);
  return it == m_table.end() ? nullptr : it->second;
}

void CVCConnTable::CheckConnections() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Also closed ones: their engines may still be finishing jobs.
  for (auto& [id, conn] : m_table) conn->OnKeepAliveTick();
}

void CVCConnTable::NotifyViewJob(QVEMFJOB job, UINT code) {
  if (job == 0) return;
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, conn] : m_table) {
    // The protocol lock is held across the check and the event, and both calls re-enter it, so no
    // close or reopen can come in between.
    const CVCConnLock held(*conn);
    if (!held->HasRendererJob(job)) continue;
    held->OnViewNotify(job, code);
    return;
  }
}

BOOL CVCConnTable::OnViewClosedByUser(QVEMFJOB job, UINT code) {
  if (job == 0) return FALSE;
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, conn] : m_table) {
    const CVCConnLock held(*conn);
    if (!held->HasRendererJob(job)) continue;
    LogMessage(LOG_INFO, "QvnClnt", "User closed QVView");
    held->OnViewClosedByUser(job, code);
    return TRUE;
  }
  return FALSE;
}

void CVCConnTable::CloseAllViewJobs(CQVViewHandler& renderer) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, conn] : m_table) {
    for (const QVEMFJOB job : conn->GetRendererJobs())
      if (renderer.IsLoaded() && renderer.QVEMFCloseJob) renderer.QVEMFCloseJob(job);
  }
}

void CVCConnTable::Shutdown() {
  std::map<UINT_PTR, std::shared_ptr<CVCConn>> ending;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // After the swap, any later lookup finds no connection.
    ending.swap(m_table);
    m_ids.SetSize(0);
  }
  // Outside the table lock: a host thread that still holds a connection keeps the object alive,
  // but its engines are gone.
  for (auto& [id, conn] : ending) conn->End();
}
