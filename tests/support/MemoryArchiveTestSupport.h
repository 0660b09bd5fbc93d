// A byte archive for tests: 32-bit little-endian integers and strings in the UTF-16 form
// (FF FE FF, length, UTF-16LE characters). A record object is a WORD schema (0 = a NULL
// reference) followed by the record's items.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text/TextConv.h"
#include "printers/list/PrinterInfo.h"

class CMemoryArchive : public CPrinterInfoArchive {
 public:
  explicit CMemoryArchive(bool storing) : m_storing(storing) {}
  CMemoryArchive(std::string bytes, bool storing) : m_storing(storing), m_bytes(std::move(bytes)) {}

  bool IsStoring() const override { return m_storing; }
  bool WriteInt(int32_t value) override {
    for (int i = 0; i < 4; ++i) {
      m_bytes.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    }
    return true;
  }
  bool WriteString(const std::string& text) override {
    std::string utf16 = platform::Utf8ToUtf16LeBytes(text, false);
    m_bytes += "\xFF\xFE\xFF";
    m_bytes.push_back(static_cast<char>(utf16.size() / 2));  // short texts only
    m_bytes += utf16;
    return true;
  }
  bool ReadInt(int32_t& value) override {
    if (m_pos + 4 > m_bytes.size()) {
      return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(static_cast<uint8_t>(m_bytes[m_pos + i])) << (8 * i);
    }
    m_pos += 4;
    value = static_cast<int32_t>(v);
    return true;
  }
  bool ReadString(std::string& text) override {
    if (m_pos + 4 > m_bytes.size() || m_bytes.compare(m_pos, 3, "\xFF\xFE\xFF") != 0) {
      return false;
    }
    const std::size_t chars = static_cast<uint8_t>(m_bytes[m_pos + 3]);
    if (m_pos + 4 + chars * 2 > m_bytes.size()) {
      return false;
    }
    text = platform::Utf16LeBytesToUtf8(m_bytes.data() + m_pos + 4, chars * 2, false);
    m_pos += 4 + chars * 2;
    return true;
  }
  CPrinterInfo* ReadPrinterInfoObject() override {
    if (m_pos + 2 > m_bytes.size()) {
      return nullptr;
    }
    const UINT schema = static_cast<uint8_t>(m_bytes[m_pos]) |
                        (static_cast<uint8_t>(m_bytes[m_pos + 1]) << 8);
    m_pos += 2;
    if (schema == 0) {
      return nullptr;
    }
    auto* record = new CPrinterInfo;
    if (!record->Load(*this, schema)) {
      delete record;
      return nullptr;
    }
    return record;
  }

  // Writes a record object under `schema` (the record's items as schema 1 lays them out).
  void WriteObject(CPrinterInfo& record, UINT schema = CPrinterInfo::kSchema) {
    m_bytes.push_back(static_cast<char>(schema & 0xFF));
    m_bytes.push_back(static_cast<char>(schema >> 8));
    record.Serialize(*this);
  }
  void WriteNullObject() { m_bytes.append(2, '\0'); }

  const std::string& Bytes() const { return m_bytes; }
  CMemoryArchive ForReading() const { return CMemoryArchive(m_bytes, false); }

 private:
  bool m_storing;
  std::string m_bytes;
  std::size_t m_pos = 0;
};
