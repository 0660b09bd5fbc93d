// CVCConn: one numbered channel connection of the in-process library. It carries the byte stream
// of one server connection: received blocks go to its protocol engine (on the library thread),
// the engine's replies wait in the outgoing queue until a host thread reads them. The engine is
// created by an open and ended by a close; the connection object itself lives until shut-down.
// An engine that its connection's end leaves unfinished (the job has come whole and its last
// packet is still being written, or a message box waits for the user) finishes on its own first:
// the job prints and writes its line, its replies go nowhere, and the engine goes at the next
// keep-alive tick after that, while the id may already carry a new connection.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "channel_library/connections/QueueEntry.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/renderer/RendererContract.h"
#include "platform/text/WinTypes.h"

class CProto;

class CVCConn {
 public:
  // `onReply`, when given, is called (on the engine's thread, without a lock of the connection)
  // after each reply block has been queued: the host learns from it that there is something to read.
  explicit CVCConn(std::function<void()> onReply = {});
  ~CVCConn();
  CVCConn(const CVCConn&) = delete;
  CVCConn& operator=(const CVCConn&) = delete;

  // A new engine in channel mode over `context`, after the old one (if any) has run its connection
  // end; it queues its connection-start byte. 0, or -1 when no engine could be created.
  int Open(const CClientContext& context);
  // Runs the engine's connection end (a complete spool file is printed, a job still arriving is
  // aborted) and deletes it, or leaves it to finish its job.
  void Close();
  // Shut-down: as Close, and every engine goes, also those still finishing their jobs: a job whose
  // last block is with its document's worker is left to the worker, which prints it and writes
  // its line while the client stops.
  void End();
  // Hands received bytes to the engine; -1 when it has none (the bytes are dropped).
  int Write(UINT length, const BYTE* data);
  // Copies at most `size` bytes of the oldest queued reply; one reply per call, never joined.
  // An empty queue reads 0 bytes. -1 for a null buffer or received pointer.
  int Read(BYTE* buffer, UINT size, UINT* received);

  // Appends one reply block; -1 when it cannot be queued.
  int Enqueue(const BYTE* data, UINT length);

  // Whether an engine of this connection (the open one, or one that finishes its job) holds the
  // renderer job `job`.
  BOOL HasRendererJob(QVEMFJOB job);
  // Renderer events for the engine that holds `job` (the caller has found one, under a
  // CVCConnLock): the notification 2, 4, 5 or 6, and the user's stop (1) or closed view (18).
  // Nothing when no engine holds it.
  void OnViewNotify(QVEMFJOB job, UINT code);
  void OnViewClosedByUser(QVEMFJOB job, UINT code);
  // The open renderer jobs of the connection's engines.
  std::vector<QVEMFJOB> GetRendererJobs();
  // Timer 1: the keep-alive tick of the engine and of those that finish their jobs; these go once
  // they have finished.
  void OnKeepAliveTick();

 private:
  friend class CVCConnLock;
  void EndEngine();
  CProto* FindRendererJob(QVEMFJOB job);

  // The protocol lock: guards the engine (taken on the library thread only). Re-entered by a
  // CVCConnLock's holder.
  std::recursive_mutex m_protoLock;
  std::unique_ptr<CProto> m_pProto;
  // Engines of earlier connections of the id that finish their jobs.
  std::vector<std::unique_ptr<CProto>> m_finishing;
  // The queue lock: taken by the engine's sends and by host threads' reads.
  std::mutex m_queueLock;
  std::deque<CQueueEntry> m_queue;
  std::function<void()> m_onReply;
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
