// CMessageBoxLimit: how many message boxes of command 3 may be open at once, for one peer and in
// all. A box takes a place before its thread starts and gives it back once it has ended; a
// message that finds no place is not shown.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class CMessageBoxLimit {
 public:
  static constexpr std::size_t kDefaultPerPeer = 4;
  static constexpr std::size_t kDefaultInAll = 16;

  // A taken place; given back when it goes (on whichever thread), also after the limit has gone.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class CMessageBoxLimit;
    struct Counts;
    Place(std::shared_ptr<Counts> counts, std::string peer);
    std::shared_ptr<Counts> m_counts;
    std::string m_peer;
  };

  explicit CMessageBoxLimit(std::size_t perPeer = kDefaultPerPeer, std::size_t inAll = kDefaultInAll);

  // A place for a box of `peer` (its address); null when that peer's or all places are taken.
  std::unique_ptr<Place> Take(const std::string& peer);
  // Boxes open now: of `peer`, and in all.
  std::size_t OpenCount(const std::string& peer) const;
  std::size_t OpenCount() const;
  std::size_t PerPeer() const { return m_perPeer; }
  std::size_t InAll() const { return m_inAll; }

 private:
  std::size_t m_perPeer;
  std::size_t m_inAll;
  std::shared_ptr<Place::Counts> m_counts;
};
