/*
 * Walks the 5-byte record headers that lead an EMF stream (an id byte, then a little-endian 32-bit
 * length that counts the header), keeping its stage between calls so that records may break
 * anywhere. Read fills a header, then copies a DEVMODE body into m_devMode or skips any other
 * body. It stops before a header whose id is the data id, leaving that byte for the renderer.
 * Start resets the stage but keeps the last valid DEVMODE, which the trailer readers inspect.
 */
#include "jobs/protocol/EmfRecordReader.h"

#include <algorithm>
#include <cstring>

#include "jobs/protocol/ProtoDefs.h"

namespace {

constexpr std::size_t kRecordHeaderSize = 5;

// Offsets in a DEVMODEW.
constexpr std::size_t kDmSizeOffset = 68;
constexpr std::size_t kDmDriverExtraOffset = 70;

// A DEVMODEW whose fixed fields and driver-extra area lie inside the record.
BOOL DevModeHoldsItself(const std::vector<BYTE>& devMode) {
  // m_devMode holds the record body without its header, so the offsets are the DEVMODE's own; 72
  // bytes are needed to read both size fields.
  if (devMode.size() < kDmDriverExtraOffset + 2) {
    return FALSE;
  }
  const std::size_t dmSize = GetLe16(devMode.data() + kDmSizeOffset);
  const std::size_t dmExtra = GetLe16(devMode.data() + kDmDriverExtraOffset);
  // Example: dmSize 220 and dmDriverExtra 16 need a body of at least 236 bytes.
  return dmSize >= kDmDriverExtraOffset + 2 && dmSize + dmExtra <= devMode.size();
}

}  // namespace

CEmfRecordReader::CEmfRecordReader() : m_recordHeader(kRecordHeaderSize) {}

void CEmfRecordReader::Start() {
  m_stage = kRecordHeader;
  m_recordHeader.Start(kRecordHeaderSize);
  m_recordCount = 0;
}

CEmfRecordReader::Result CEmfRecordReader::Read(const BYTE* data, std::size_t length,
                                                std::size_t& used) {
  std::size_t pos = 0;
  used = 0;
  while (pos < length) {
    if (m_stage == kRecordHeader) {
      if (m_recordHeader.GetCount() == 0) {
        // The data id is tested only on a header's first byte, and that byte is not counted in
        // `used`.
        if (data[pos] == EMF_REC_DATA) {
          // The id byte itself is the renderer's first byte.
          m_stage = kData;
          used = pos;
          return kDataStarts;
        }
        m_recordId = data[pos];
      }
      pos += m_recordHeader.Append(data + pos, length - pos);
      if (!m_recordHeader.IsComplete()) {
        break;
      }
      // `used` covers the whole header before any refusal, so the caller knows where the offending
      // record began.
      used = pos;
      m_recordLength = GetLe32(m_recordHeader.GetData() + 1);
      m_recordHeader.Start(kRecordHeaderSize);
      if (m_recordId >= EMF_REC_FIRST_REFUSED) {
        return kIdRefused;
      }
      if (m_recordLength < kRecordHeaderSize || m_recordLength > MAX_EMF_RECORD_SIZE ||
          (m_recordId == EMF_REC_DEVMODE && m_recordLength > MAX_DEVMODE_RECORD_SIZE)) {
        return kLengthRefused;
      }
      // The count includes the header, so a 105-byte record reads 100 body bytes while the count
      // runs from 5 to 105.
      m_recordCount = kRecordHeaderSize;
      if (m_recordId == EMF_REC_DEVMODE) {
        // A later DEVMODE replaces an earlier one.
        m_devModeValid = FALSE;
        m_devMode.assign(m_recordLength - kRecordHeaderSize, 0);
        m_stage = kDevMode;
      } else {
        m_stage = kSkip;
      }
      // A record of exactly 5 bytes has no body; the next header follows at once.
      if (m_recordLength == kRecordHeaderSize) {
        m_stage = kRecordHeader;
      }
      continue;
    }
    // In kData and kDone nothing is consumed.
    if (m_stage != kDevMode && m_stage != kSkip) {
      break;
    }
    // `take` never exceeds the record's remainder, so the DWORD cast below cannot lose bits.
    const std::size_t take = std::min<std::size_t>(length - pos, m_recordLength - m_recordCount);
    if (m_stage == kDevMode) {
      memcpy(m_devMode.data() + (m_recordCount - kRecordHeaderSize), data + pos, take);
    }
    m_recordCount += static_cast<DWORD>(take);
    pos += take;
    if (m_recordCount == m_recordLength) {
      const BOOL devMode = m_stage == kDevMode;
      m_stage = kRecordHeader;
      if (devMode) {
        // The renderer reads dmSize + dmDriverExtra bytes: a record that does not hold them is
        // not handed on.
        m_devModeValid = DevModeHoldsItself(m_devMode);
        if (!m_devModeValid) {
          m_devMode.clear();
          used = pos;
          // The bad record is fully consumed, so the caller may call Read again with the bytes
          // after `used`.
          return kDevModeIgnored;
        }
      }
    }
  }
  used = pos;
  return kConsumed;
}

namespace {

// The trailer's 8 bytes inside the DEVMODE record, or null.
const BYTE* FindTrailer(const std::vector<BYTE>& devMode) {
  if (devMode.size() < kDmDriverExtraOffset + 2) {
    return nullptr;
  }
  const std::size_t dmSize = GetLe16(devMode.data() + kDmSizeOffset);
  const std::size_t dmExtra = GetLe16(devMode.data() + kDmDriverExtraOffset);
  // The trailer is read only inside the record.
  if (dmExtra < 8 || dmSize + dmExtra > devMode.size()) {
    return nullptr;
  }
  const BYTE* trailer = devMode.data() + dmSize + dmExtra - 8;
  return memcmp(trailer, "QVPD", 4) == 0 ? trailer : nullptr;
}

}  // namespace

DWORD CEmfRecordReader::GetTrailerFlags() const {
  const BYTE* trailer = FindTrailer(m_devMode);
  return trailer != nullptr ? GetLe32(trailer + 4) : 0;
}

bool CEmfRecordReader::HasTrailer() const { return FindTrailer(m_devMode) != nullptr; }
