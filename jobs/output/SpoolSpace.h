// CSpoolSpace: the disk space that command-1 jobs hold, counted for all connections and print-outs
// together. A job reserves the length its sender announces before the first byte is written,
// and the size of the archive's entry before it is told that its archive has arrived; both stay
// reserved until the job's files are deleted. A reservation is granted only while every
// reservation together stays within the limit ("SpoolExtractLimit") and the part not yet written
// fits into the free space of the directory, with a margin to spare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSpoolSpace {
 public:
  // Room left on the file system beyond every reservation.
  static constexpr std::uint64_t kFreeSpaceMargin = 1ull << 20;

  // What a refused reservation found, for the line that says why.
  struct Room {
    std::uint64_t wanted = 0;
    std::uint64_t limit = 0;
    // Bytes of every reservation, this job's earlier ones included.
    std::uint64_t reserved = 0;
    std::string directory;
    // Free bytes on the directory's file system; -1 when it could not be asked.
    long long freeBytes = -1;
    // The part of every reservation that is not written yet.
    std::uint64_t unwritten = 0;
    bool WithinLimit() const;
    // Within the limit, and the bytes not yet written fit into the free space with the margin.
    bool Fits() const;
    // The line that names the refused size, the limit and the free space.
    std::string Describe() const;
  };

  class Reservation {
   public:
    Reservation() = default;
    ~Reservation();
    Reservation(Reservation&& other) noexcept = default;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    explicit operator bool() const { return m_state != nullptr; }
    // Reserves `bytes` more for the same job. False (and `room` says why) when they do not fit;
    // what is reserved already stays.
    bool Grow(std::uint64_t bytes, std::uint64_t limit, Room& room);
    // The job writes `path`: what the file holds counts as written, not as to come.
    void AddFile(const std::string& path);
    // Gives every byte back.
    void Release();

   private:
    friend class CSpoolSpace;
    struct State;
    Reservation(std::shared_ptr<State> state, std::uint64_t id, std::string directory)
        : m_state(std::move(state)), m_id(id), m_directory(std::move(directory)) {}

    std::shared_ptr<State> m_state;
    std::uint64_t m_id = 0;
    std::string m_directory;
  };

  CSpoolSpace();
  CSpoolSpace(const CSpoolSpace&) = delete;
  CSpoolSpace& operator=(const CSpoolSpace&) = delete;

  // Reserves `bytes` for a new job whose files lie in `directory`, within `limit` for every job
  // together. Empty (and `room` says why) when they do not fit.
  Reservation Reserve(const std::string& directory, std::uint64_t bytes, std::uint64_t limit, Room& room);

 private:
  std::shared_ptr<Reservation::State> m_state;
};
