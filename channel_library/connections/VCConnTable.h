// CVCConnTable: the numbered connections of the in-process library and the set of ids in use.
// Ids are 1-based and the lowest free one is handed out first; an id is free again once its close
// has been handled on the library thread. Connection objects stay in the table until shut-down,
// and host threads hold them shared, so a read never touches a freed connection.
// Lock order: the table lock, then a connection's protocol lock, then its queue lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/core/ViewJobConnections.h"
#include "channel_library/connections/VCConn.h"
#include "jobs/renderer/QVViewHandler.h"
#include "printers/list/Bitfield.h"

using UINT_PTR = std::uintptr_t;

class CVCConnTable : public IViewJobConnections {
 public:
  CVCConnTable() = default;
  CVCConnTable(const CVCConnTable&) = delete;
  CVCConnTable& operator=(const CVCConnTable&) = delete;

  // Called after any connection has queued a reply (see CVCConn); set before Init.
  void SetReplyNotice(std::function<void()> notice) { m_replyNotice = std::move(notice); }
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

  // Timer 1: a keep-alive tick for every connection, in ascending order of ids: for its engine
  // while it is open, and for the engines of its earlier connections that still finish their jobs.
  void CheckConnections();
  // The renderer's events, each to the connection whose engine holds `job` (walked in id order,
  // each under its CVCConnLock): the notification 2, 4, 5 or 6, and the user's stop (1) or closed
  // view (18), which tells whether a connection owned the job.
  void NotifyViewJob(QVEMFJOB job, UINT code) override;
  BOOL OnViewClosedByUser(QVEMFJOB job, UINT code) override;
  // Shut-down: the renderer jobs still open are closed in the renderer (when it is bound).
  void CloseAllViewJobs(CQVViewHandler& renderer);
  // Shut-down: every connection ends (its engine's connection end runs first); the id set empties.
  void Shutdown();

 private:
  std::mutex m_lock;
  CBitfield m_ids;
  std::map<UINT_PTR, std::shared_ptr<CVCConn>> m_table;
  std::function<void()> m_replyNotice;
};
