/*
 * Counts open boxes per peer and in all, in one block shared by the limit and every place, so a
 * place can give its count back even after the limit is destroyed. Take and each Place destructor
 * update the block under its mutex.
 */
#include "jobs/replies/MessageBoxLimit.h"

#include <utility>

struct CMessageBoxLimit::Place::Counts {
  std::mutex mutex;
  std::map<std::string, std::size_t> perPeer;
  std::size_t all = 0;
};

CMessageBoxLimit::Place::Place(std::shared_ptr<Counts> counts, std::string peer)
    : m_counts(std::move(counts)), m_peer(std::move(peer)) {}

CMessageBoxLimit::Place::~Place() {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  --m_counts->all;
  const auto it = m_counts->perPeer.find(m_peer);
  if (it != m_counts->perPeer.end() && --it->second == 0) m_counts->perPeer.erase(it);
}

CMessageBoxLimit::CMessageBoxLimit(std::size_t perPeer, std::size_t inAll)
    : m_perPeer(perPeer), m_inAll(inAll), m_counts(std::make_shared<Place::Counts>()) {}

std::unique_ptr<CMessageBoxLimit::Place> CMessageBoxLimit::Take(const std::string& peer) {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  // operator[] adds a zero entry for a new peer; a refusal removes it again, so only peers with
  // open boxes stay in the map. Example: with 4 per peer, a peer's fifth Take returns null and its
  // count stays 4.
  std::size_t& ofPeer = m_counts->perPeer[peer];
  if (ofPeer >= m_perPeer || m_counts->all >= m_inAll) {
    if (ofPeer == 0) m_counts->perPeer.erase(peer);
    return nullptr;
  }
  ++ofPeer;
  ++m_counts->all;
  return std::unique_ptr<Place>(new Place(m_counts, peer));
}

std::size_t CMessageBoxLimit::OpenCount(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  const auto it = m_counts->perPeer.find(peer);
  return it == m_counts->perPeer.end() ? 0 : it->second;
}

std::size_t CMessageBoxLimit::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_counts->mutex);
  return m_counts->all;
}
