// CByteAccumulator: collects a unit of known size (a header, a packet's data) from receives that
// may split it anywhere. The buffer grows with the bytes that have arrived, never ahead of them.
#pragma once

#include <cstddef>
#include <vector>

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

  bool IsComplete() const { return m_data.size() >= m_target; }
  std::size_t GetCount() const { return m_data.size(); }
  std::size_t GetTarget() const { return m_target; }
  std::size_t GetMissing() const { return m_target - m_data.size(); }
  // Memory held, for the accounting of buffers in flight.
  std::size_t GetCapacity() const { return m_data.capacity(); }
  const BYTE* GetData() const { return m_data.data(); }
  BYTE* GetData() { return m_data.data(); }

 private:
  std::vector<BYTE> m_data;
  std::size_t m_target = 0;
};
