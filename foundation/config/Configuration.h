// CConfiguration: the settings of a client that travel between the client and a remote settings
// GUI. The live configuration of a process is a CFullConfiguration (FullConfiguration.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/config/QVConnInfo.h"
#include "foundation/modules/QVModVer.h"
#include "platform/text/WinTypes.h"

class CArchive;
struct CConfigurationArchiveContext;

namespace platform {
class Spooler;
}

// The current printer as the configuration names it: the print system's default printer
// ("UseWDefault"), or the selected printer.
struct CurrentPrinterChoice {
  bool systemDefault = false;
  std::string selected;
  // The printer's name into `name`; asks `spooler` when it is the print system's default printer,
  // and is false (`name` unchanged) when that cannot be read. Call it without holding the
  // configuration lock.
  bool Resolve(platform::Spooler& spooler, std::string& name) const;
  // The same, with a default printer that cannot be read taken for none (empty).
  std::string Resolve(platform::Spooler& spooler) const;
};

// What the configuration asks of the application that owns the live configuration.
class CConfigurationOwner {
 public:
  virtual ~CConfigurationOwner() = default;
  // "SendProperties" changed: the printer list re-evaluates property caching.
  virtual void UpdateCachingEnabled() = 0;
  // The printer list's default-printer override (empty: the system default).
  virtual void SetDefaultPrinter(const std::string& name) = 0;
  virtual void EnableAllPrinters(BOOL enable) = 0;
};

constexpr int CLIENT_FLAG_MOBILE = 0x80;
// The ports the client listens on ("Port"): 65535 is refused as the listeners refuse it.
constexpr DWORD kFirstListenPort = 1;
constexpr DWORD kLastListenPort = 65534;
constexpr const char* DEFAULT_PRINTER_CLASSES = "PCL5,PS,TXT";

class CConfiguration {
 public:
  static constexpr int kSchema = 8;
  static constexpr const char* kClassName = "CConfiguration";

  CConfiguration();
  CConfiguration(const CConfiguration&) = delete;
  CConfiguration& operator=(const CConfiguration&) = delete;
  virtual ~CConfiguration();

  // Takes over everything another configuration carries (not the machine values of a
  // CFullConfiguration, nor the limits that only the settings store sets: "ConnIdleTimeout" and
  // "SpoolExtractLimit").
  void CopyFrom(const CConfiguration& other);

  void SetSendProperties(BOOL send);
  BOOL SupportsConnSvc() const;
  // "<client ID>:<key>@<host>[:<port>]": sets the connection service and the mode to exactly
  // MODE_CONNSVC. Text of another form changes nothing.
  void ParseConnSvcOption(const char* text);
  // The connection status for display; the authentication key is always masked.
  void GetConnStatusText(std::string& out, BOOL connected) const;
  // The current printer: the print system's default printer with "UseWDefault" (asked of
  // `spooler` only then), else "SelectedPrinter" (possibly empty). FALSE, `name` unchanged, when
  // the print system's default printer cannot be read.
  BOOL GetCurrentPrinterName(platform::Spooler& spooler, std::string& name) const;
  // Which printer is current, without asking the print system (for callers holding a lock).
  CurrentPrinterChoice GetCurrentPrinterChoice() const;

  // Writes the configuration's items, or reads them as the stored schema (m_nVersion) lays them
  // out into this new object. False when the stream failed (the archive says why).
  bool Serialize(CArchive& archive, const CConfigurationArchiveContext& context);
  // The whole archive of a configuration: one object reference, then the items.
  void Store(CArchive& archive, const CConfigurationArchiveContext& context);
  // Reads the archive of a configuration into a new object; null when the stream is refused.
  static std::unique_ptr<CConfiguration> Load(CArchive& archive, const CConfigurationArchiveContext& context);

  // The owner that follows this configuration's changes (the application core for its live
  // configuration); nullptr: none.
  void SetOwner(CConfigurationOwner* owner) { m_pOwner = owner; }
  CConfigurationOwner* GetOwner() const { return m_pOwner; }
  // The process runs as a remote settings GUI or in configuration mode.
  static void SetSettingsGuiMode(BOOL on);
  static BOOL IsSettingsGuiMode();

  int m_nVersion = kSchema;
  int m_nClientFlags = 0;
  std::vector<std::string> m_lstPrinterClasses;
  BOOL m_bAdminOnly = FALSE;
  std::string m_strSelectedPrinter;
  int m_bDefaultState = 1;
  int m_bUseWDefault = 1;
  int m_nTrashInterval = 1;
  // Seconds a new connection may stay silent before its first command header.
  int m_nConnIdleTimeout = 60;
  // MiB a spool archive may extract to.
  int m_nSpoolExtractLimit = 256;
  int m_nBandwidth = 0;
  int m_nPort = 4000;
  int m_nBillingID = 0;
  int m_nStartDelay = 0;
  int m_nPacketSize = 0;
  int m_bNoRegistry = 0;
  int m_nReserved = 0;
  BOOL m_bSendProperties = TRUE;
  std::string m_strCertName;
  std::string m_strReserved;
  int m_nCertStore = 0;
  std::string m_strConnStatus;
  CQVConnInfo m_ConnInfo;
  std::unique_ptr<CQVModVer> m_pModVer;

 private:
  CConfigurationOwner* m_pOwner = nullptr;
};
