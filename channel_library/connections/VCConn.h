// CVCConn: one numbered channel connection of the in-process library. It carries the byte stream
// of one server connection: received blocks go to its protocol engine (on the library thread),
// the engine's replies wait in the outgoing queue until a host thread reads them. The engine is
// created by an open and ended by a close; the connection object itself lives until shut-down.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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

  // The user stopped the engine's job in the viewer (1) or closed the view (18): TRUE when this
  // connection's engine owns `job`. The other notifications find the engine through the event
  // registry.
  BOOL OnViewClosedByUser(QVEMFJOB job, UINT code);
  // The job of the engine's renderer, closed at shut-down; 0 when none.
  QVEMFJOB GetRendererJob();
  void OnKeepAliveTick();

 private:
  void EndEngine();

  // The protocol lock: guards the engine (taken on the library thread only).
  std::mutex m_protoLock;
  std::unique_ptr<CProto> m_pProto;
  // The queue lock: taken by the engine's sends and by host threads' reads.
  std::mutex m_queueLock;
  struct Entry {
    std::vector<BYTE> data;
    std::size_t offset = 0;
  };
  std::deque<Entry> m_queue;
};
