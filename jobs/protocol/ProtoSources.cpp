/*
 * Adapts the printer list and the live configuration to the engine's interfaces. Each query passes
 * through to the object held by reference. Only the printer lookup and the current printer name
 * add logic of their own.
 */
#include "jobs/protocol/ProtoSources.h"

#include "foundation/FullConfiguration.h"
#include "printers/list/PrinterInfo.h"
#include "printers/list/PrinterList.h"
#include "platform/text/TextConv.h"

BOOL CProtoPrinterList::GetPrinterName(int printerID, std::string& name) {
  CPrinterInfo info;
  // IDs of zero or below are refused before the list is asked, so the cast to UINT never turns a
  // negative ID into a large one.
  if (printerID <= 0 || !m_list.GetPrinterInfo(static_cast<UINT>(printerID), &info)) {
    return FALSE;
  }
  name = info.m_strName;
  return TRUE;
}

BYTE CProtoConfiguration::GetClientFlags() {
  // Narrowing to BYTE keeps only the low eight bits of the flags.
  return static_cast<BYTE>(m_config.UpdateClientFlags());
}

BOOL CProtoConfiguration::IsMobileMode() { return m_config.IsMobileOptActive(); }

std::string CProtoConfiguration::GetCurrentPrinterName() {
  std::string name = m_config.GetCurrentPrinterName();
  // At most 255 characters, counted in UTF-16 units.
  if (platform::Utf16Length(name) > 255) {
    // Going through UTF-16 lets resize cut at exactly 255 units before the name returns to UTF-8;
    // a name of 300 units keeps its first 255.
    std::u16string wide = platform::Utf8ToUtf16(name);
    wide.resize(255);
    name = platform::Utf16ToUtf8(wide);
  }
  return name;
}

DWORD CProtoConfiguration::GetPacketSize() { return static_cast<DWORD>(m_config.m_nPacketSize); }

DWORD CProtoConfiguration::GetBandwidth() { return static_cast<DWORD>(m_config.m_nBandwidth); }

DWORD CProtoConfiguration::GetBillingID() { return static_cast<DWORD>(m_config.m_nBillingID); }
