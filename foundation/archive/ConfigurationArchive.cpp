// The configuration's items in the archive, in stream order.
#include "foundation/archive/ConfigurationArchive.h"

#include "foundation/config/Configuration.h"
#include "foundation/log/DebugLog.h"
#include "foundation/config/ExternModul.h"
#include "foundation/archive/Archive.h"

namespace {

constexpr const char* kLogModule = "Configuration";
constexpr std::int32_t kMaxPrinters = 100000;
constexpr std::int32_t kMaxModules = 1000;
constexpr std::int32_t kMaxPrinterClasses = 10000;
constexpr std::int32_t kMarker = 99;

// Reads a new object of `className`; a NULL or repeated reference refuses the stream.
bool ReadNewObject(CArchive& archive, const char* className, unsigned& schema) {
  CArchive::ObjectRef ref;
  if (!archive.ReadObjectRef(className, ref)) {
    return false;
  }
  if (ref.kind != CArchive::ObjectRef::New) {
    archive.Fail(std::string(ref.kind == CArchive::ObjectRef::Null ? "a NULL " : "a repeated ") + className +
                 " reference");
    return false;
  }
  schema = ref.schema;
  return true;
}

bool ReadModules(CArchive& archive, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    CArchive::ObjectRef ref;
    if (!archive.ReadObjectRef(CExternModul::kClassName, ref)) {
      return false;
    }
    if (ref.kind == CArchive::ObjectRef::Existing) {
      archive.Fail("a repeated CExternModul reference");
      return false;
    }
    CExternModul module;
    if (ref.kind == CArchive::ObjectRef::New && !module.Serialize(archive)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void CConfiguration::Store(CArchive& archive, const CConfigurationArchiveContext& context) {
  archive.WriteNewObjectRef(kClassName, kSchema);
  Serialize(archive, context);
}

std::unique_ptr<CConfiguration> CConfiguration::Load(CArchive& archive,
                                                     const CConfigurationArchiveContext& context) {
  unsigned schema = 0;
  if (!ReadNewObject(archive, kClassName, schema)) {
    return nullptr;
  }
  auto config = std::make_unique<CConfiguration>();
  config->m_nVersion = static_cast<int>(schema);
  if (!config->Serialize(archive, context)) {
    return nullptr;
  }
  return config;
}

bool CConfiguration::Serialize(CArchive& archive, const CConfigurationArchiveContext& context) {
  IConfigurationPrinters* printers = context.printers;
  if (archive.IsStoring()) {
    std::unique_lock<std::recursive_mutex> listLock;
    if (printers != nullptr) {
      listLock = printers->LockForStore();
    }
    const std::int32_t count = printers != nullptr ? printers->Count() : 0;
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
    GetConnStatusText(m_strConnStatus, context.connected);
    archive.WriteString(m_strConnStatus);
    return true;
  }

  const CConfiguration* own = context.own;
  const int schema = m_nVersion;
  std::int32_t ignored = 0;
  std::int32_t count = 0;
  std::int32_t modules = 0;
  if (!archive.ReadInt(m_nClientFlags) || !archive.ReadInt(m_bAdminOnly) || !archive.ReadInt(m_bNoRegistry) ||
      !archive.ReadInt(m_nBandwidth) || !archive.ReadInt(m_nBillingID) || !archive.ReadInt(m_nPacketSize) ||
      !archive.ReadCount(count, kMaxPrinters, "printer") || !archive.ReadCount(modules, kMaxModules, "module") ||
      !archive.ReadInt(m_nPort) || !archive.ReadInt(m_nStartDelay) || !archive.ReadInt(ignored) ||
      !archive.ReadInt(m_nTrashInterval) || !archive.ReadInt(m_bDefaultState) ||
      !archive.ReadInt(m_bUseWDefault) || !archive.ReadInt(ignored) || !archive.ReadString(m_strSelectedPrinter) ||
      !archive.ReadInt(m_nReserved)) {
    return false;
  }
  if (m_nPort < 1 || m_nPort > 65535) {
    archive.Fail("the port " + std::to_string(m_nPort) + ", which lies outside 1..65535");
    return false;
  }
  if (count != 0) {
    if (printers == nullptr) {
      archive.Fail("printers where none can be taken");
      return false;
    }
    if (!printers->LoadAll(archive, count)) {
      return false;
    }
  }
  std::int32_t classes = 0;
  if (!ReadModules(archive, modules) || !archive.ReadCount(classes, kMaxPrinterClasses, "printer-class")) {
    return false;
  }
  for (std::int32_t i = 0; i < classes; ++i) {
    std::string printerClass;
    if (!archive.ReadString(printerClass)) {
      return false;
    }
    m_lstPrinterClasses.push_back(std::move(printerClass));
  }
  unsigned objectSchema = 0;
  if (schema < 2) {
    LogMessage(LOG_INFO, kLogModule, "Remote listener does not support connection mode.");
    if (own != nullptr) {
      m_ConnInfo = own->m_ConnInfo;
    }
  } else if (!ReadNewObject(archive, CQVConnInfo::kClassName, objectSchema) ||
             !m_ConnInfo.Serialize(archive, objectSchema, own != nullptr ? &own->m_ConnInfo : nullptr)) {
    return false;
  }
  if (schema > 2) {
    CQVModVer versions;
    if (!ReadNewObject(archive, CQVModVer::kClassName, objectSchema) || !versions.Serialize(archive)) {
      return false;
    }
    if (IsSettingsGuiMode()) {
      *m_pModVer = versions;
    } else {
      m_pModVer->Refresh();
    }
  }
  std::int32_t sendProperties = 0;
  if (schema >= 4 && !archive.ReadInt(sendProperties)) {
    return false;
  }
  SetSendProperties(sendProperties);
  const CConfiguration defaults;
  const CConfiguration& fallback = own != nullptr ? *own : defaults;
  m_strCertName = fallback.m_strCertName;
  m_strReserved = fallback.m_strReserved;
  m_nCertStore = fallback.m_nCertStore;
  m_strConnStatus.clear();
  return (schema < 5 || archive.ReadString(m_strCertName)) && (schema < 6 || archive.ReadString(m_strReserved)) &&
         (schema < 7 || archive.ReadInt(m_nCertStore)) && (schema < 8 || archive.ReadString(m_strConnStatus));
}
