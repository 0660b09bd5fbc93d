/*
 * Turns the client's configuration into PrinterListConfigValues and a current-printer choice for
 * the printer list. CRegistryPrinterListConfig builds a fresh CFullConfiguration on each call.
 * CLivePrinterListConfig reads the core's shared configuration, which it holds by reference. Both
 * copy fields through ValuesFrom, so they report the same settings, and the live one adds the
 * process modes.
 */
#include "printers/list/PrinterListConfig.h"

#include "foundation/config/FullConfiguration.h"

namespace {

// Byte limit passed to ReadString when reading "SelectedPrinter".
constexpr UINT kStringBytes = 2048;

void ValuesFrom(const CFullConfiguration& config, PrinterListConfigValues& v) {
  // Resetting first means the fields not copied below (configMode, remoteSettingsGui) come back as
  // FALSE instead of keeping whatever the caller's struct held.
  v = PrinterListConfigValues{};
  v.cachePrinterProperties = config.m_bCachePrinterProperties;
  v.sendProperties = config.m_bSendProperties;
  v.watchPrinters = config.m_bWatchPrinters;
  v.setIdList = config.m_bSetIDList;
  v.maxCacheWorkerThreads = config.m_nMaxCacheWorkerThreads;
  v.newId = config.m_nNewID;
  v.previewPrinterId = config.m_nPreviewPrinter;
  v.defPrintStateOn = config.IsDefPrintStateOn();
  v.blockProperties = config.m_lstBlockProperties;
  v.cachePrinterIds = config.m_bCachePrinterIDs;
  // Normalised so that any nonzero stored value compares equal to TRUE.
  v.defaultState = config.m_bDefaultState != 0 ? TRUE : FALSE;
  v.customMapperFile = config.m_strCustomMapperFile;
}

}  // namespace

// The values come from the settings stores by the configuration's own rules: machine values from
// the machine store, user-level values from the primary store ("HKCU") and then the other one,
// the observation switches from the machine key itself, "BlockProperties" from the policy key
// first. This program reads no "PreviewPrinter": it has no preview printer.
void CRegistryPrinterListConfig::GetValues(PrinterListConfigValues& v) {
  // A new configuration is loaded on every call, so the values reflect the store at that moment;
  // this object keeps no copy between calls.
  CFullConfiguration config;
  config.Load();
  ValuesFrom(config, v);
}

BOOL CRegistryPrinterListConfig::GetCurrentPrinterName(std::string& name) {
  CurrentPrinterChoice choice;
  GetCurrentPrinterChoice(choice);
  return choice.Resolve(m_spooler, name) ? TRUE : FALSE;
}

// Reads only "UseWDefault" and "SelectedPrinter" instead of calling Load. With no primary store,
// the choice comes from a configuration that read nothing.
BOOL CRegistryPrinterListConfig::GetCurrentPrinterChoice(CurrentPrinterChoice& choice) {
  CFullConfiguration config;
  CMyRegistry* primary = nullptr;
  CMyRegistry* secondary = nullptr;
  config.ChooseStores(&primary, &secondary);
  if (primary != nullptr) {
    config.m_bUseWDefault =
        static_cast<int>(config.ReadDWORD(primary, secondary, "UseWDefault", nullptr, 1, nullptr));
    std::string selected;
    config.ReadString(primary, secondary, "SelectedPrinter", selected, kStringBytes, "", nullptr);
    // Cuts at the first NUL, so "P1\0\0" becomes "P1". With no NUL, find returns npos and the
    // whole string is kept.
    config.m_strSelectedPrinter = selected.substr(0, selected.find('\0'));
  }
  // Returns TRUE even when no store was available.
  choice = config.GetCurrentPrinterChoice();
  return TRUE;
}

CLivePrinterListConfig::CLivePrinterListConfig(CFullConfiguration& config,
                                               std::recursive_mutex& lock,
                                               platform::Spooler& spooler, BOOL configMode,
                                               BOOL remoteSettingsGui)
    : m_config(config),
      m_lock(lock),
      m_spooler(spooler),
      m_bConfigMode(configMode),
      m_bRemoteSettingsGui(remoteSettingsGui) {}

void CLivePrinterListConfig::GetValues(PrinterListConfigValues& v) {
  ValuesFrom(m_config, v);
  v.configMode = m_bConfigMode;
  v.remoteSettingsGui = m_bRemoteSettingsGui;
}

BOOL CLivePrinterListConfig::GetCurrentPrinterName(std::string& name) {
  // The shared configuration asks the spooler itself. By the interface contract, the caller
  // already holds the configuration lock.
  return m_config.GetCurrentPrinterName(m_spooler, name);
}

BOOL CLivePrinterListConfig::GetCurrentPrinterChoice(CurrentPrinterChoice& choice) {
  choice = m_config.GetCurrentPrinterChoice();
  return TRUE;
}
