// CPrinterInfo: one printer of the printer list, also the record that travels in the
// remote-configuration archive (class "CPrinterInfo", schema 1). Printer IDs and their limits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/text/WinTypes.h"

// The largest signed 32-bit value in a stored entry: no ID assigned yet.
constexpr int kPrinterIdNotAssigned = 2147483647;
// IDs above this are refused wherever they enter (store, archive, settings): a used-ID set that
// covers them would take absurd amounts of memory, and no client has that many printers.
constexpr int kMaxPrinterId = 1 << 20;
// ID -1 in a request: the default printer. 0: no printer.
constexpr int kDefaultPrinterId = -1;

inline bool IsValidPrinterId(long long id) { return id >= 1 && id <= kMaxPrinterId; }

class CPrinterInfo;

// The side of the configuration archive that a record sees: the direction, 32-bit integers and
// strings in the archive's encoding, and the reading of one record object. Every call reports
// failure (a truncated or malformed stream) by its result.
class CPrinterInfoArchive {
 public:
  virtual ~CPrinterInfoArchive() = default;
  virtual bool IsStoring() const = 0;
  virtual bool WriteInt(int32_t value) = 0;
  virtual bool WriteString(const std::string& text) = 0;
  virtual bool ReadInt(int32_t& value) = 0;
  virtual bool ReadString(std::string& text) = 0;
  // Reads the next object reference of class "CPrinterInfo" and has a new record load itself
  // with the stored schema (CPrinterInfo::Load). nullptr for a NULL reference, another class or
  // a record that cannot be read; the caller owns the result.
  virtual CPrinterInfo* ReadPrinterInfoObject() = 0;
  // After a failed read: the stream only ended early (more bytes may follow), it holds nothing
  // wrong.
  virtual bool IsShort() const { return false; }
};

class CPrinterInfo {
 public:
  static constexpr const char* kClassName = "CPrinterInfo";
  static constexpr UINT kSchema = 1;
  // Class of the virtual preview printer.
  static constexpr const char* kPreviewClass = "$QVOG$";

  CPrinterInfo() = default;
  CPrinterInfo(const CPrinterInfo& other) { Copy(other); }
  CPrinterInfo& operator=(const CPrinterInfo& other) {
    if (this != &other) {
      Copy(other);
    }
    return *this;
  }
  virtual ~CPrinterInfo() = default;

  // Copies every field except the last-use stamp.
  void Copy(const CPrinterInfo& other);

  // Writes the record (storing archive) or reads it in the schema-1 layout (loading archive).
  BOOL Serialize(CPrinterInfoArchive& archive);
  // Reads a record stored under `schema`. A schema above 1 is a layout this client does not
  // know: nothing is read and the record is refused.
  BOOL Load(CPrinterInfoArchive& archive, UINT schema);

  std::string m_strName;
  std::string m_strClass;
  std::string m_strDriver;
  int m_nID = 0;
  BOOL m_bEnabled = FALSE;
  BOOL m_bVirtual = FALSE;
  std::string m_strParam;
  int m_nStatusBits = 0;
  BOOL m_bZippedPpd = FALSE;
  BOOL m_bBlocked = FALSE;
  BOOL m_bPropsCached = FALSE;
  std::string m_strReserved1;
  std::string m_strReserved2;
  int m_nReserved3 = 0;
  std::string m_strReserved4;
  std::string m_strPort;
  DWORD m_dwUsed = 0;

 private:
  BOOL Store(CPrinterInfoArchive& archive) const;
};
