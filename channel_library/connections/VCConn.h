// CVCConn: one numbered channel connection of the in-process library. It carries the byte stream
// of one server connection: received blocks go to its protocol engine (on the library thread),
// the engine's replies wait in the outgoing queue until a host thread reads them. The engine is
// created by an open and ended by a close; the connection object itself lives until shut-down.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "channel_library/connections/QueueEntry.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/renderer/RendererContract.h"
#include "platform/text/WinTypes.h"

class CProto;

class CVCConn {
 public:
  CVCConn();
  ~CVCConn();
  CVCConn(const CVCConn&) = delete;
  CVCConn& operator=(const CVCConn&) = delete;

  // A new engine in channel mode over `context`, after the old one (if any) has run its connection
  // end; it queues its connection-start byte. 0, or -1 when no engine could be created.
  int Open(const CClientContext& context);
  // Runs the engine's connection end (a complete spool file is printed, a job still arriving is
  // aborted) and deletes it.
  void Close();
  // Hands received bytes to the engine; -1 when it has none (the bytes are dropped).
  int Write(UINT length, const BYTE* data);
  // Copies at most `size` bytes of the oldest queued reply; one reply per call, never joined.
  // An empty queue reads 0 bytes. -1 for a null buffer or received pointer.
  int Read(BYTE* buffer, UINT size, UINT* received);

  // Appends one reply block; -1 when it cannot be queued.
  int Enqueue(const BYTE* data, UINT length);

  // Renderer events for the engine (the caller has found that its job is the engine's, under a
  // CVCConnLock): the notification 2, 4, 5 or 6, and the user's stop (1) or closed view (18).
  // Nothing without an engine.
  void OnViewNotify(UINT code);
  void OnViewClosedByUser(UINT code);
  // The engine's open renderer job; 0 when none (or no engine).
  QVEMFJOB GetRendererJob();
  void OnKeepAliveTick();

 private:
  friend class CVCConnLock;
  void EndEngine();

  // The protocol lock: guards the engine (taken on the library thread only). Re-entered by a
  // CVCConnLock's holder.
  std::recursive_mutex m_protoLock;
  std::unique_ptr<CProto> m_pProto;
  // The queue lock: taken by the engine's sends and by host threads' reads.
  std::mutex m_queueLock;
  std::deque<CQueueEntry> m_queue;
};

// Holds a connection's protocol lock while it lives: what is read of the engine and done with it
// under one holder sees no close or reopen in between.
class CVCConnLock {
 public:
  explicit CVCConnLock(CVCConn& conn) : m_conn(conn), m_lock(conn.m_protoLock) {}
  CVCConnLock(const CVCConnLock&) = delete;
  CVCConnLock& operator=(const CVCConnLock&) = delete;

  CVCConn* operator->() const { return &m_conn; }

 private:
  CVCConn& m_conn;
  std::lock_guard<std::recursive_mutex> m_lock;
};
