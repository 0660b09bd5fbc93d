// Where the renderer's notifications and the property-request completions and time-outs find
// their connection: a renderer job handle maps to a weak handle on the engine that opened the
// job, a request id to a weak handle on the request slot that started it. An engine registers
// its job when it opens it and removes it when it closes it; a slot registers its request when it
// starts it and removes it when the slot goes or starts the next one. An event whose connection
// has gone finds nothing. The application core owns one; thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "jobs/renderer/RendererContract.h"

class CProto;
class CPropertyRequestSlot;

class CEventRegistry {
 public:
  void AddRendererJob(QVEMFJOB job, std::weak_ptr<CProto> engine);
  // Removes the entry of `job` when it is `engine`'s.
  void RemoveRendererJob(QVEMFJOB job, const CProto* engine);
  // The engine whose open renderer job `job` is; null when there is none.
  std::shared_ptr<CProto> FindRendererJob(QVEMFJOB job);

  void AddPropertyRequest(int requestId, std::weak_ptr<CPropertyRequestSlot> slot);
  // Removes the entry of `requestId` when it is `slot`'s.
  void RemovePropertyRequest(int requestId, const CPropertyRequestSlot* slot);
  // The slot whose current request has that id; null when there is none.
  std::shared_ptr<CPropertyRequestSlot> FindPropertyRequest(int requestId);

 private:
  std::mutex m_mutex;
  std::map<QVEMFJOB, std::weak_ptr<CProto>> m_rendererJobs;
  std::map<int, std::weak_ptr<CPropertyRequestSlot>> m_requests;
};
