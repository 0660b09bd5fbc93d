/*
 * Copies, stores and loads printer records. Class and driver travel as one string joined by a
 * comma, which Load splits again. Only enabled, ID, that string, name, the reserved fields and
 * port are stored; the other fields keep their values on load.
 */
#include "printers/list/PrinterInfo.h"

#include "foundation/log/DebugLog.h"

void CPrinterInfo::Copy(const CPrinterInfo& other) {
  m_strName = other.m_strName;
  m_strClass = other.m_strClass;
  m_strDriver = other.m_strDriver;
  m_nID = other.m_nID;
  m_bEnabled = other.m_bEnabled;
  m_bVirtual = other.m_bVirtual;
  m_strParam = other.m_strParam;
  m_nStatusBits = other.m_nStatusBits;
  m_bZippedPpd = other.m_bZippedPpd;
  m_bBlocked = other.m_bBlocked;
  m_bPropsCached = other.m_bPropsCached;
  m_strReserved1 = other.m_strReserved1;
  m_strReserved2 = other.m_strReserved2;
  m_nReserved3 = other.m_nReserved3;
  m_strReserved4 = other.m_strReserved4;
  m_strPort = other.m_strPort;
}

BOOL CPrinterInfo::Serialize(CPrinterInfoArchive& archive) {
  if (archive.IsStoring()) {
    return Store(archive);
  }
  // The loading side of Serialize reads with the current schema.
  return Load(archive, kSchema);
}

BOOL CPrinterInfo::Store(CPrinterInfoArchive& archive) const {
  // Class "A" with driver "B" is stored as "A,B"; with no driver just "A".
  const std::string classAndDriver =
      m_strDriver.empty() ? m_strClass : m_strClass + "," + m_strDriver;
  // This order of writes must match the order of reads in Load.
  return archive.WriteInt(m_bEnabled) && archive.WriteInt(m_nID) &&
                 archive.WriteString(classAndDriver) && archive.WriteString(m_strName) &&
                 archive.WriteString(m_strReserved1) && archive.WriteString(m_strReserved2) &&
                 archive.WriteInt(m_nReserved3) && archive.WriteString(m_strReserved4) &&
                 archive.WriteString(m_strPort)
             ? TRUE
             : FALSE;
}

BOOL CPrinterInfo::Load(CPrinterInfoArchive& archive, UINT schema) {
  if (schema > kSchema) {
    LogMessage(LOG_ERROR, nullptr,
               "printer infos from remote client are stored in an unknown version! Stop reading "
               "from archive");
    return FALSE;
  }
  // Cleared so a stored class with no comma leaves no earlier driver behind.
  m_strDriver.clear();
  int32_t enabled = 0;
  int32_t id = 0;
  int32_t reserved3 = 0;
  // A failed read can leave earlier string fields already replaced; the integers are applied only
  // after every read succeeds.
  if (!archive.ReadInt(enabled) || !archive.ReadInt(id) || !archive.ReadString(m_strClass) ||
      !archive.ReadString(m_strName) || !archive.ReadString(m_strReserved1) ||
      !archive.ReadString(m_strReserved2) || !archive.ReadInt(reserved3) ||
      !archive.ReadString(m_strReserved4) || !archive.ReadString(m_strPort)) {
    return FALSE;
  }
  m_bEnabled = enabled;
  m_nID = id;
  m_nReserved3 = reserved3;
  // Splits at the first comma: "A,B,C" gives class "A" and driver "B,C".
  const auto comma = m_strClass.find(',');
  if (!m_strClass.empty() && comma != std::string::npos) {
    m_strDriver = m_strClass.substr(comma + 1);
    m_strClass.resize(comma);
  }
  return TRUE;
}
