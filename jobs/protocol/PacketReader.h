// CPacketReader: one packet of a job's data stream, from its 10-byte header and compressed data,
// split across receives anywhere, to the inflated block of its announced size.
#pragma once

#include <cstddef>
#include <vector>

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

  // A new packet: its header comes next. GetHeader still gives the previous one's until then.
  void Start();
  // Takes header bytes; returns how many were taken. Once the header is whole, its data follow.
  std::size_t AddHeader(const BYTE* data, std::size_t length);
  BOOL HasHeader() const { return m_header.IsComplete(); }
  const CPacketHeader& GetHeader() const { return m_fields; }
  // Both announced sizes are within MAX_PACKET_SIZE.
  BOOL IsWithinBounds() const;
  // Takes all of the bytes as the packet's data, or none (FALSE) when they run past its
  // announced compressed size.
  BOOL AddData(const BYTE* data, std::size_t length);
  BOOL IsComplete() const { return HasHeader() && m_data.IsComplete(); }

  struct InflateResult {
    BOOL ok;
    // What the decompression reported, as the log gives it.
    const char* text;
  };
  // Inflates the complete packet; it succeeds only with exactly the announced original size.
  InflateResult Inflate();
  const BYTE* GetBlock() const { return m_block.data(); }
  std::size_t GetBlockSize() const { return m_fields.originalSize; }

 private:
  CByteAccumulator m_header;
  CPacketHeader m_fields;
  CByteAccumulator m_data;
  std::vector<BYTE> m_block;
};
