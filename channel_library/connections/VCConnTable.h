// CVCConnTable: the numbered connections of the in-process library and the set of ids in use.
// Ids are 1-based and the lowest free one is handed out first; an id is free again once its close
// has been handled on the library thread. Connection objects stay in the table until shut-down,
// and host threads hold them shared, so a read never touches a freed connection.
// Lock order: the table lock, then a connection's protocol lock, then its queue lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "channel_library/connections/VCConn.h"
#include "printers/list/Bitfield.h"

using UINT_PTR = std::uintptr_t;

class CVCConnTable {
 public:
  CVCConnTable() = default;
  CVCConnTable(const CVCConnTable&) = delete;
  CVCConnTable& operator=(const CVCConnTable&) = delete;

  // Start-up: one id in the set, clear, and the connection object of id 1.
  BOOL Init();
  // The lowest free id, marked used; 0 when the set cannot grow.
  UINT_PTR AllocConnectionId();
  // Gives back an id whose open never reached the library thread.
  void ReleaseConnectionId(UINT_PTR id);
  BOOL IsAllocated(UINT_PTR id);

  // On the library thread: creates the connection when needed and gives it a new engine.
  int OpenConnection(UINT_PTR id, const CClientContext& context);
  // On the library thread: ends the engine and frees the id.
  void CloseConnection(UINT_PTR id);
  // Any thread: the connection of an id; null when the table has none.
  std::shared_ptr<CVCConn> FindConnection(UINT_PTR id);

  // Timer 1: a keep-alive tick for every open id with an engine, in ascending order.
  void CheckConnections();
  // The viewer's stop (1, 18), offered to the connections until one owns the job.
  BOOL OnViewClosedByUser(QVEMFJOB job, UINT code);
  // Shut-down: the renderer jobs still open, each closed with `closeJob`.
  template <typename F>
  void ForEachRendererJob(F closeJob) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& [id, conn] : m_table)
      if (const QVEMFJOB job = conn->GetRendererJob()) closeJob(job);
  }
  // Shut-down: every connection ends (its engine's connection end runs first); the id set empties.
  void Shutdown();

 private:
  std::mutex m_lock;
  CBitfield m_ids;
  std::map<UINT_PTR, std::shared_ptr<CVCConn>> m_table;
};
