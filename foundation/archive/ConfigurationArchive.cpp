// The configuration's items in the archive, in stream order.
#include "foundation/archive/ConfigurationArchive.h"

#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationReader.h"
#include "foundation/config/Configuration.h"

namespace {

// Written as the fifteenth int; the reader reads that slot and drops the value.
constexpr std::int32_t kMarker = 99;

}  // namespace

// The object reference goes first so that a reader learns the stored schema, which decides the
// layout of the items that follow.
void CConfiguration::Store(CArchive& archive, const CConfigurationArchiveContext& context) {
  archive.WriteNewObjectRef(kClassName, kSchema);
  Serialize(archive, context);
}

// Any status but Done gives null, so a stream still short of bytes is handled like a refused one;
// the reader is local, so nothing of it remains for a later call.
std::unique_ptr<CConfiguration> CConfiguration::Load(CArchive& archive,
                                                     const CConfigurationArchiveContext& context) {
  CConfigurationReader reader(context);
  return reader.Read(archive) == CConfigurationReader::Status::Done ? reader.Take() : nullptr;
}

bool CConfiguration::Serialize(CArchive& archive, const CConfigurationArchiveContext& context) {
  IConfigurationPrinters* printers = context.printers;
  if (archive.IsStoring()) {
    // Held until return, so the count written below and the printers StoreAll writes come from the
    // same state of the list.
    std::unique_lock<std::recursive_mutex> listLock;
    if (printers != nullptr) {
      listLock = printers->LockForStore();
    }
    const std::int32_t count = printers != nullptr ? printers->Count() : 0;
    // The ints in stream order: 0 fills the client-flags slot, the module count is always 0 so no
    // module objects follow, and the remaining slots hold a 0 and the marker.
    for (std::int32_t value : {0, m_bAdminOnly, m_bNoRegistry, m_nBandwidth, m_nBillingID, m_nPacketSize, count, 0,
                               m_nPort, m_nStartDelay, 0, m_nTrashInterval, m_bDefaultState, m_bUseWDefault,
                               kMarker}) {
      archive.WriteInt(value);
    }
    archive.WriteString(m_strSelectedPrinter);
    archive.WriteInt(m_nReserved);
    if (count != 0) {
      printers->StoreAll(archive);
    }
    archive.WriteInt(static_cast<std::int32_t>(m_lstPrinterClasses.size()));
    for (const std::string& printerClass : m_lstPrinterClasses) {
      archive.WriteString(printerClass);
    }
    archive.WriteNewObjectRef(CQVConnInfo::kClassName, CQVConnInfo::kSchema);
    m_ConnInfo.Serialize(archive);
    archive.WriteNewObjectRef(CQVModVer::kClassName, CQVModVer::kSchema);
    (m_pModVer != nullptr ? *m_pModVer : CQVModVer()).Serialize(archive);
    archive.WriteInt(m_bSendProperties);
    archive.WriteString(m_strCertName);
    archive.WriteString(m_strReserved);
    archive.WriteInt(m_nCertStore);
    // Overwrites the member m_strConnStatus with the current status text, which is then written.
    GetConnStatusText(m_strConnStatus, context.connected);
    archive.WriteString(m_strConnStatus);
    return true;
  }

  CConfigurationReader reader(*this, context);
  return reader.Read(archive) == CConfigurationReader::Status::Done;
}
