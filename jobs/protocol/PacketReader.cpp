#include "jobs/protocol/PacketReader.h"

#include <zlib.h>

#include "jobs/protocol/ProtoDefs.h"

namespace {

const char* UncompressText(int rc) {
  switch (rc) {
    case Z_OK: return "Packet successfuly uncompressed";
    case Z_BUF_ERROR: return "Buffer error in uncompress";
    case Z_MEM_ERROR: return "Memory error in uncompress";
    case Z_DATA_ERROR: return "Input data error in uncompress";
    default: return "";
  }
}

}  // namespace

CPacketReader::CPacketReader() : m_header(PACKET_HEADER_SIZE) {}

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
    const BYTE* bytes = m_header.GetData();
    m_fields.sequence = GetLe16(bytes);
    m_fields.compressedSize = GetLe32(bytes + 2);
    m_fields.originalSize = GetLe32(bytes + 6);
    m_data.Start(m_fields.compressedSize);
  }
  return used;
}

BOOL CPacketReader::IsWithinBounds() const {
  return m_fields.compressedSize <= MAX_PACKET_SIZE && m_fields.originalSize <= MAX_PACKET_SIZE;
}

BOOL CPacketReader::AddData(const BYTE* data, std::size_t length) {
  if (!HasHeader() || length > m_data.GetMissing()) {
    return FALSE;
  }
  m_data.Append(data, length);
  return TRUE;
}

CPacketReader::InflateResult CPacketReader::Inflate() {
  m_block.resize(m_fields.originalSize);
  uLongf size = m_fields.originalSize;
  BYTE empty = 0;
  const int rc = uncompress(m_fields.originalSize ? m_block.data() : &empty, &size,
                            m_data.GetData(), m_fields.compressedSize);
  return {rc == Z_OK && size == m_fields.originalSize, UncompressText(rc)};
}
