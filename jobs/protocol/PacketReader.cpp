#include "jobs/protocol/PacketReader.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "jobs/protocol/ProtoDefs.h"

namespace {

// The log's words for what the decompression reported.
constexpr const char* kInflated = "Packet successfuly uncompressed";
constexpr const char* kBufferError = "Buffer error in uncompress";
constexpr const char* kMemoryError = "Memory error in uncompress";
constexpr const char* kDataError = "Input data error in uncompress";

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Every connection of a thread runs on it, one packet at a time: one decompressor serves them.
libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace

CPacketReader::CPacketReader() : m_header(PACKET_HEADER_SIZE) { m_header.Reserve(PACKET_HEADER_SIZE); }

void CPacketReader::Start() {
  // The last packet's header stays readable until the next one is whole: the renderer's
  // notifications for its write still ask for it.
  m_header.Start(PACKET_HEADER_SIZE);
  m_data.Start(0);
}

std::size_t CPacketReader::AddHeader(const BYTE* data, std::size_t length) {
  if (HasHeader()) {
    return 0;
  }
  const std::size_t used = m_header.Append(data, length);
  if (HasHeader()) {
    ReadHeader();
  }
  return used;
}

void CPacketReader::GetRoom(Room& header, Room& data) {
  header.data = m_header.GetRoom(header.size);
  // Before the header is whole the data's size is not known: all of the buffer is offered.
  data.data = m_data.GetRoom(data.size, HasHeader() ? 0 : m_data.GetCapacity());
}

std::size_t CPacketReader::CommitHeader(std::size_t length) {
  const std::size_t used = std::min(length, m_header.GetMissing());
  if (used > 0) {
    m_header.Commit(used);
    if (HasHeader()) {
      ReadHeader();
    }
  }
  return used;
}

void CPacketReader::ReadHeader() {
  const BYTE* bytes = m_header.GetData();
  m_fields.sequence = GetLe16(bytes);
  m_fields.compressedSize = GetLe32(bytes + 2);
  m_fields.originalSize = GetLe32(bytes + 6);
  m_data.Start(m_fields.compressedSize);
}

void CPacketReader::Release() {
  m_data.Release();
  m_block.Reset();
}

BOOL CPacketReader::IsWithinBounds() const {
  return m_fields.compressedSize <= MAX_PACKET_SIZE && m_fields.originalSize <= MAX_PACKET_SIZE;
}

BOOL CPacketReader::AddData(const BYTE* data, std::size_t length, BOOL exactly) {
  if (!HasHeader() || length > m_data.GetMissing()) {
    return FALSE;
  }
  if (exactly) {
    m_data.Reserve(m_data.GetCount() + length);
  }
  m_data.Append(data, length);
  return TRUE;
}

CPacketReader::InflateResult CPacketReader::Inflate() {
  // A packet is one whole zlib stream of known size: it is inflated in one call.
  const std::size_t size = m_fields.originalSize;
  if (size > m_block.GetCapacity()) {
    m_block.Reset();
    m_block = m_pool ? m_pool->Allocate(size) : CBlockPool::Block::Allocate(size, nullptr);
  }
  libdeflate_decompressor* decompressor = ThreadDecompressor();
  if (decompressor == nullptr || m_block.GetCapacity() < size) {
    return {FALSE, kMemoryError};
  }
  BYTE none = 0;
  const BYTE* in = m_data.GetCount() ? m_data.GetData() : &none;
  BYTE* out = size ? m_block.Get() : &none;
  std::size_t produced = 0;
  switch (libdeflate_zlib_decompress(decompressor, in, m_data.GetCount(), out, size, &produced)) {
    case LIBDEFLATE_SUCCESS:
      // Fewer bytes than announced: the stream is whole, the packet is not.
      return {produced == size, kInflated};
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return {FALSE, kBufferError};
    default:
      return {FALSE, kDataError};
  }
}
