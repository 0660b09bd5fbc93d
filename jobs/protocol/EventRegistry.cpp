/*
 * Maps renderer job handles and property-request ids to weak handles on their engine or slot, all
 * under one mutex. Lookups drop entries whose target is gone and re-check that the target still
 * owns the key. Zero keys are never stored or found.
 */
#include "jobs/protocol/EventRegistry.h"

#include "jobs/protocol/Proto.h"
#include "jobs/replies/PropertyRequestSlot.h"

namespace {

// The entry's target when it is still there and passes `check`; stale entries are dropped.
template <typename Key, typename Target, typename Check>
std::shared_ptr<Target> Find(std::map<Key, std::weak_ptr<Target>>& map, const Key& key, Check check) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  std::shared_ptr<Target> target = it->second.lock();
  if (!target) {
    map.erase(it);
    return nullptr;
  }
  // An entry can outlive the target's use of its key, for example when a slot has moved on to
  // another request id, so the target must still report this key.
  return check(*target) ? target : nullptr;
}

template <typename Key, typename Target>
void Remove(std::map<Key, std::weak_ptr<Target>>& map, const Key& key, const Target* target) {
  auto it = map.find(key);
  if (it == map.end()) return;
  std::shared_ptr<Target> current = it->second.lock();
  // Only an expired entry or one that is still the caller's is erased, so a newer registration
  // under the same key survives an older owner's removal.
  if (!current || current.get() == target) map.erase(it);
}

}  // namespace

void CEventRegistry::AddRendererJob(QVEMFJOB job, std::weak_ptr<CProto> engine) {
  if (job == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rendererJobs[job] = std::move(engine);
}

void CEventRegistry::RemoveRendererJob(QVEMFJOB job, const CProto* engine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Remove(m_rendererJobs, job, engine);
}

std::shared_ptr<CProto> CEventRegistry::FindRendererJob(QVEMFJOB job) {
  if (job == 0) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  return Find(m_rendererJobs, job, [job](const CProto& engine) { return engine.GetRendererJob() == job; });
}

void CEventRegistry::AddPropertyRequest(int requestId, std::weak_ptr<CPropertyRequestSlot> slot) {
  if (requestId == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_requests[requestId] = std::move(slot);
}

void CEventRegistry::RemovePropertyRequest(int requestId, const CPropertyRequestSlot* slot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Remove(m_requests, requestId, slot);
}

std::shared_ptr<CPropertyRequestSlot> CEventRegistry::FindPropertyRequest(int requestId) {
  if (requestId == 0) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  return Find(m_requests, requestId,
              [requestId](const CPropertyRequestSlot& slot) { return slot.GetRequestId() == requestId; });
}
