// CPacketReader: one packet of a job's data stream, from its 10-byte header and compressed data,
// split across receives anywhere, to the inflated block of its announced size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "jobs/protocol/BlockPool.h"
#include "jobs/protocol/ByteAccumulator.h"
#include "platform/text/WinTypes.h"

struct CPacketHeader {
  // 0 marks the last packet of a job.
  WORD sequence = 0;
  DWORD compressedSize = 0;
  DWORD originalSize = 0;
};

class CPacketReader {
 public:
  CPacketReader();
  ~CPacketReader() { Release(); }
  CPacketReader(const CPacketReader&) = delete;
  CPacketReader& operator=(const CPacketReader&) = delete;

  // Blocks come from `pool` (null: each is allocated for itself).
  void SetPool(CBlockPool* pool) { m_pool = pool; }
  // A new packet: its header comes next. GetHeader still gives the previous one's until then.
  void Start();
  // Takes header bytes; returns how many were taken. Once the header is whole, its data follow.
  std::size_t AddHeader(const BYTE* data, std::size_t length);

  // Receiving in place: where the next bytes may go without a copy. `header` is the rest of the
  // header (empty once it is whole); `data` the room the data's buffer has now, which before
  // the header is whole is all of it (bytes beyond the packet's data are the caller's to take
  // out again before anything else is received).
  struct Room {
    BYTE* data = nullptr;
    std::size_t size = 0;
  };
  void GetRoom(Room& header, Room& data);
  // Takes `length` bytes received into the header's room; returns how many it took.
  std::size_t CommitHeader(std::size_t length);
  // Takes `length` bytes received into the data's room (within the packet's data).
  void CommitData(std::size_t length) { m_data.Commit(length); }
  BOOL HasHeader() const { return m_header.IsComplete(); }
  const CPacketHeader& GetHeader() const { return m_fields; }
  // Both announced sizes are within MAX_PACKET_SIZE.
  BOOL IsWithinBounds() const;
  // Takes all of the bytes as the packet's data, or none (FALSE) when they run past its
  // announced compressed size. The data's buffer grows in steps (GetMemoryAfter), or, `exactly`,
  // by these bytes alone.
  BOOL AddData(const BYTE* data, std::size_t length, BOOL exactly = FALSE);
  BOOL IsComplete() const { return HasHeader() && m_data.IsComplete(); }
  std::size_t GetMissingData() const { return HasHeader() ? m_data.GetMissing() : 0; }

  struct InflateResult {
    BOOL ok;
    // What the decompression reported, as the log gives it.
    const char* text;
  };
  // Inflates the complete packet; it succeeds only with exactly the announced original size.
  InflateResult Inflate();
  const BYTE* GetBlock() const { return m_block.Get(); }
  std::size_t GetBlockCapacity() const { return m_block.GetCapacity(); }
  // Hands the inflated block over (the next packet gets another one).
  CBlockPool::Block TakeBlock() { return std::move(m_block); }
  // Gives the packet `block` (one of at least the announced size) to inflate into.
  void SetBlock(CBlockPool::Block block) { m_block = std::move(block); }
  std::size_t GetBlockSize() const { return m_fields.originalSize; }
  // The memory the packet holds at most: its compressed data and its block.
  std::size_t GetMemoryNeed() const {
    return std::size_t{m_fields.compressedSize} + m_fields.originalSize;
  }
  // The memory the packet holds once `length` more bytes of its data have been taken.
  std::size_t GetMemoryAfter(std::size_t length) const {
    return m_data.GetCapacityAfter(length) + m_block.GetCapacity();
  }
  // The memory the packet holds while its complete data are inflated into its block.
  std::size_t GetMemoryToInflate() const {
    return m_data.GetCapacity() + std::max<std::size_t>(m_block.GetCapacity(), m_fields.originalSize);
  }
  // Gives back the memory of all of the packet.
  void Release();
  // Memory held now.
  std::size_t GetMemoryHeld() const { return m_data.GetCapacity() + m_block.GetCapacity(); }

 private:
  // Reads the fields of the header that has just become whole.
  void ReadHeader();

  CByteAccumulator m_header;
  CPacketHeader m_fields;
  CByteAccumulator m_data;
  // The inflated block, not cleared before use: every byte is written by the decompression.
  CBlockPool::Block m_block;
  CBlockPool* m_pool = nullptr;
};
