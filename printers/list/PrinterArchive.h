// CPrinterArchive: the printer records' side of the configuration archive, over its byte stream.
#pragma once

#include "foundation/archive/Archive.h"
#include "printers/list/PrinterInfo.h"

class CPrinterArchive : public CPrinterInfoArchive {
 public:
  explicit CPrinterArchive(CArchive& archive) : m_archive(archive) {}

  bool IsStoring() const override { return m_archive.IsStoring(); }
  bool WriteInt(int32_t value) override {
    m_archive.WriteInt(value);
    return true;
  }
  bool WriteString(const std::string& text) override {
    m_archive.WriteString(text);
    return true;
  }
  bool ReadInt(int32_t& value) override { return m_archive.ReadInt(value); }
  bool ReadString(std::string& text) override { return m_archive.ReadString(text); }
  // A NULL reference, a repeated one or a record that cannot be read gives nullptr; the archive
  // is then failed.
  CPrinterInfo* ReadPrinterInfoObject() override;
  bool IsShort() const override { return m_archive.GetError() == CArchive::Error::Truncated; }

  // Writes the record as a new object of class "CPrinterInfo".
  void WriteObject(CPrinterInfo& record);

 private:
  CArchive& m_archive;
};
