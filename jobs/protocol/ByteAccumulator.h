// CByteAccumulator: collects a unit of known size (a header, a packet's data) from receives that
// may split it anywhere. The buffer grows with the bytes that have arrived, never ahead of them.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/text/WinTypes.h"

class CByteAccumulator {
 public:
  CByteAccumulator() = default;
  explicit CByteAccumulator(std::size_t target) { Start(target); }

  // Starts a new unit of `target` bytes; what was held is dropped (its memory is kept).
  void Start(std::size_t target);
  // Changes the size of the unit being collected, keeping the bytes held; a target below them
  // is raised to their count.
  void Expect(std::size_t target);
  // Takes at most the bytes still missing; returns how many were taken. The buffer grows as
  // GetCapacityAfter says.
  std::size_t Append(const BYTE* data, std::size_t length);
  // The memory the buffer holds once `length` more bytes have been taken.
  std::size_t GetCapacityAfter(std::size_t length) const;
  // Grows the buffer to hold `capacity` bytes (at most the unit's size) without taking any.
  void Reserve(std::size_t capacity);
  // Drops the bytes and gives their memory back.
  void Release();
  // The room the buffer has now for the next bytes of the unit, to receive into in place; up to
  // `beyond` bytes more may be offered past the unit's end (for a target not known yet).
  BYTE* GetRoom(std::size_t& size, std::size_t beyond = 0);
  // Takes `count` bytes that were written into the room as received (at most the unit's missing
  // bytes).
  void Commit(std::size_t count);

  bool IsComplete() const { return m_count >= m_target; }
  std::size_t GetCount() const { return m_count; }
  std::size_t GetTarget() const { return m_target; }
  std::size_t GetMissing() const { return m_target - m_count; }
  // Memory held, for the accounting of buffers in flight.
  std::size_t GetCapacity() const { return m_capacity; }
  const BYTE* GetData() const { return m_data.get(); }
  BYTE* GetData() { return m_data.get(); }

 private:
  // Not cleared: only bytes received are read.
  std::unique_ptr<BYTE[]> m_data;
  std::size_t m_count = 0;
  std::size_t m_capacity = 0;
  std::size_t m_target = 0;
};
