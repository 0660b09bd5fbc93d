/*
 * Reads a configuration as a state machine over Step, so that a stream arriving in pieces can be
 * read on rather than read again. Before each step, Read takes an archive mark. When a step runs
 * out of bytes, Read returns Incomplete, and the next call rewinds to that mark and repeats only
 * that step. The counts read in ReadItems decide which list steps run and how often. The ModVer
 * step relies on m_pModVer already existing.
 */
#include "foundation/archive/ConfigurationReader.h"

#include <string>

#include "foundation/config/Configuration.h"
#include "foundation/config/ExternModul.h"
#include "foundation/log/DebugLog.h"

namespace {

constexpr const char* kLogModule = "Configuration";
constexpr std::int32_t kMaxPrinters = 100000;
constexpr std::int32_t kMaxModules = 1000;
constexpr std::int32_t kMaxPrinterClasses = 10000;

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

// One module object, read and dropped.
bool ReadModule(CArchive& archive) {
  CArchive::ObjectRef ref;
  if (!archive.ReadObjectRef(CExternModul::kClassName, ref)) {
    return false;
  }
  if (ref.kind == CArchive::ObjectRef::Existing) {
    archive.Fail("a repeated CExternModul reference");
    return false;
  }
  CExternModul module;
  return ref.kind != CArchive::ObjectRef::New || module.Serialize(archive);
}

}  // namespace

CConfigurationReader::CConfigurationReader(const CConfigurationArchiveContext& context)
    : m_context(context), m_step(Step::Object) {}

CConfigurationReader::CConfigurationReader(CConfiguration& target, const CConfigurationArchiveContext& context)
    : m_context(context), m_config(&target), m_step(Step::Items) {}

CConfigurationReader::~CConfigurationReader() = default;

std::unique_ptr<CConfiguration> CConfigurationReader::Take() {
  return m_step == Step::Done ? std::move(m_owned) : nullptr;
}

CConfigurationReader::Status CConfigurationReader::Read(CArchive& archive) {
  if (m_step == Step::Done) {
    return Status::Done;
  }
  // A call after a failure first rewinds to the mark of the step that failed; while the bytes are
  // still short, or for a malformed stream, it returns the same status again without reading.
  if (archive.Failed() && !archive.ResumeAt(m_mark)) {
    return archive.GetError() == CArchive::Error::Truncated ? Status::Incomplete : Status::Refused;
  }
  while (m_step != Step::Done) {
    // Taken before every step, so a resume repeats only the step that ran short and never the
    // steps already finished.
    m_mark = archive.GetMark();
    if (!ReadStep(archive)) {
      // A step can return false without failing the archive; marking the archive malformed here
      // makes the result Refused rather than Incomplete, so the caller does not wait for bytes
      // that would change nothing.
      if (!archive.Failed()) {
        archive.Fail("a configuration that cannot be read");
      }
      return archive.GetError() == CArchive::Error::Truncated ? Status::Incomplete : Status::Refused;
    }
  }
  return Status::Done;
}

bool CConfigurationReader::ReadStep(CArchive& archive) {
  switch (m_step) {
    case Step::Object: {
      unsigned schema = 0;
      if (!ReadNewObject(archive, CConfiguration::kClassName, schema)) {
        return false;
      }
      // Created only once the reference is read whole; the stored schema becomes m_nVersion, which
      // the later steps test to know which items the stream holds.
      m_owned = std::make_unique<CConfiguration>();
      m_config = m_owned.get();
      m_config->m_nVersion = static_cast<int>(schema);
      m_step = Step::Items;
      return true;
    }
    case Step::Items:
      return ReadItems(archive);
    case Step::Printers:
      if (!m_context.printers->LoadNext(archive)) {
        return false;
      }
      // Counted only after LoadNext has read a whole printer, so a step resumed after a truncation
      // asks for the same printer again.
      ++m_done;
      SkipFinishedLists();
      return true;
    case Step::Modules:
      if (!ReadModule(archive)) {
        return false;
      }
      ++m_done;
      SkipFinishedLists();
      return true;
    case Step::ClassCount:
      if (!archive.ReadCount(m_classes, kMaxPrinterClasses, "printer-class")) {
        return false;
      }
      m_done = 0;
      // With a count of 0 the Classes step is skipped; a count of 3 reads three strings, one per
      // step.
      m_step = m_classes > 0 ? Step::Classes : Step::ConnInfo;
      return true;
    case Step::Classes: {
      std::string printerClass;
      if (!archive.ReadString(printerClass)) {
        return false;
      }
      // Appended only after the whole string is read, so a step repeated after a truncation adds
      // no duplicate.
      m_config->m_lstPrinterClasses.push_back(std::move(printerClass));
      if (++m_done == m_classes) {
        m_step = Step::ConnInfo;
      }
      return true;
    }
    case Step::ConnInfo: {
      const CConfiguration* own = m_context.own;
      unsigned schema = 0;
      // Schemas below 2 carry no connection object: the settings come from the application's own
      // configuration, or the defaults stay.
      if (m_config->m_nVersion < 2) {
        LogMessage(LOG_INFO, kLogModule, "Remote listener does not support connection mode.");
        if (own != nullptr) {
          m_config->m_ConnInfo = own->m_ConnInfo;
        }
      } else if (!ReadNewObject(archive, CQVConnInfo::kClassName, schema) ||
                 !m_config->m_ConnInfo.Serialize(archive, schema, own != nullptr ? &own->m_ConnInfo : nullptr)) {
        return false;
      }
      m_step = Step::ModVer;
      return true;
    }
    case Step::ModVer:
      // Only schemas above 2 carry the module versions; a settings GUI takes the values read,
      // otherwise they are dropped and the held versions are refreshed instead.
      if (m_config->m_nVersion > 2) {
        CQVModVer versions;
        unsigned schema = 0;
        if (!ReadNewObject(archive, CQVModVer::kClassName, schema) || !versions.Serialize(archive)) {
          return false;
        }
        if (CConfiguration::IsSettingsGuiMode()) {
          *m_config->m_pModVer = versions;
        } else {
          m_config->m_pModVer->Refresh();
        }
      }
      m_step = Step::Tail;
      return true;
    case Step::Tail:
      return ReadTail(archive);
    case Step::Done:
      return true;
  }
  return false;
}

bool CConfigurationReader::ReadItems(CArchive& archive) {
  CConfiguration& c = *m_config;
  std::int32_t ignored = 0;
  // Every item up to the reserved int is one step, so a truncation anywhere in it repeats them all
  // and rewrites the same fields. The 7th and 8th ints are the printer and module counts; the 11th
  // and 15th are read and dropped.
  if (!archive.ReadInt(c.m_nClientFlags) || !archive.ReadInt(c.m_bAdminOnly) || !archive.ReadInt(c.m_bNoRegistry) ||
      !archive.ReadInt(c.m_nBandwidth) || !archive.ReadInt(c.m_nBillingID) || !archive.ReadInt(c.m_nPacketSize) ||
      !archive.ReadCount(m_printers, kMaxPrinters, "printer") || !archive.ReadCount(m_modules, kMaxModules, "module") ||
      !archive.ReadInt(c.m_nPort) || !archive.ReadInt(c.m_nStartDelay) || !archive.ReadInt(ignored) ||
      !archive.ReadInt(c.m_nTrashInterval) || !archive.ReadInt(c.m_bDefaultState) ||
      !archive.ReadInt(c.m_bUseWDefault) || !archive.ReadInt(ignored) || !archive.ReadString(c.m_strSelectedPrinter) ||
      !archive.ReadInt(c.m_nReserved)) {
    return false;
  }
  if (c.m_nPort < 1 || c.m_nPort > 65535) {
    archive.Fail("the port " + std::to_string(c.m_nPort) + ", which lies outside 1..65535");
    return false;
  }
  // BeginLoad runs only here, once, because a resume after this step starts in the Printers step.
  if (m_printers != 0) {
    if (m_context.printers == nullptr) {
      archive.Fail("printers where none can be taken");
      return false;
    }
    m_context.printers->BeginLoad(m_printers);
  }
  m_step = Step::Printers;
  m_done = 0;
  SkipFinishedLists();
  return true;
}

// For example, 0 printers and 2 modules go from Printers straight to Modules, and with both counts
// at 0 the step lands on ClassCount in one call, because the printer check comes first.
void CConfigurationReader::SkipFinishedLists() {
  if (m_step == Step::Printers && m_done == m_printers) {
    m_step = Step::Modules;
    m_done = 0;
  }
  if (m_step == Step::Modules && m_done == m_modules) {
    m_step = Step::ClassCount;
    m_done = 0;
  }
}

bool CConfigurationReader::ReadTail(CArchive& archive) {
  CConfiguration& c = *m_config;
  const int schema = c.m_nVersion;
  // Items an older schema lacks keep the application's own values, or those of a default
  // configuration; sendProperties instead falls back to 0 and connStatus to empty.
  const CConfiguration defaults;
  const CConfiguration& fallback = m_context.own != nullptr ? *m_context.own : defaults;
  std::int32_t sendProperties = 0;
  std::string certName = fallback.m_strCertName;
  std::string reserved = fallback.m_strReserved;
  std::int32_t certStore = fallback.m_nCertStore;
  std::string connStatus;
  // Each item is present from its schema on: schema 6, for example, reads send-properties, the
  // certificate name and the reserved string, and takes the certificate store from the fallback.
  // Reading into locals leaves the configuration untouched until all of them are read.
  if ((schema >= 4 && !archive.ReadInt(sendProperties)) || (schema >= 5 && !archive.ReadString(certName)) ||
      (schema >= 6 && !archive.ReadString(reserved)) || (schema >= 7 && !archive.ReadInt(certStore)) ||
      (schema >= 8 && !archive.ReadString(connStatus))) {
    return false;
  }
  c.SetSendProperties(sendProperties);
  c.m_strCertName = std::move(certName);
  c.m_strReserved = std::move(reserved);
  c.m_nCertStore = certStore;
  c.m_strConnStatus = std::move(connStatus);
  m_step = Step::Done;
  return true;
}
