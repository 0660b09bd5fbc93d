// CFullConfiguration: the live configuration of a client process. Adds the machine-wide values and
// the two settings stores (machine and user) to CConfiguration, and loads and saves the values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/Configuration.h"
#include "foundation/store/MyRegistry.h"

constexpr const char* CLIENT_KEY_PATH = "SOFTWARE\\Quorvane\\Client";
constexpr const char* POLICY_KEY_PATH = "SOFTWARE\\Policies\\Quorvane\\Client";
constexpr int STORE_MACHINE = 1;
constexpr int STORE_USER = 2;

class CFullConfiguration : public CConfiguration {
 public:
  // Opens the machine and the user store.
  CFullConfiguration();
  // Takes the given stores (already opened, or not; either may be nullptr).
  CFullConfiguration(std::unique_ptr<CMyRegistry> machineStore,
                     std::unique_ptr<CMyRegistry> userStore);
  ~CFullConfiguration() override;

  // Reads the machine values and the user-level values; FALSE when no store is usable.
  virtual BOOL Load();
  // Writes the values the client owns; FALSE when no store is writable or a write failed. The
  // user-level values go to the store that Load reads first, so a saved value reads back.
  virtual BOOL Save();
  virtual BOOL LoadMachineValues(CMyRegistry* machineStore, HKEY policyKey);
  // "AdminOnly", "PacketSize", "StartDelay", "ConnKeepAlive"; unchanged values are not written.
  // FALSE when a needed write failed.
  virtual BOOL SaveMachineValues(CMyRegistry* machineStore);

  // The per-user builds' one-time move of an older installation's machine settings into the user
  // store, marked by the user value "ClientVersion" once it is done: a marker below version 9.4
  // with a machine store this process may write copies every machine value over (after
  // `deleteUserPrinterEntries` has removed the user key's printer entries); the machine-only values
  // are then deleted from the user store. A newer module only rewrites the marker.
  void UpgradeRegistry(const std::function<void()>& deleteUserPrinterEntries);
  // Copies every value of the source store's key into the target store's key, type and bytes
  // unchanged; names of 0x4000 characters or more are skipped.
  static void CopyHKLMRegistryToHKCU(CMyRegistry* source, CMyRegistry* target);
  // (major & 0xFF) << 24 | (minor & 0xFF) << 16 | build of a version text; 0 when unreadable.
  static DWORD PackModuleVersion(const std::string& version);

  // New printers are enabled ("DefPrintState" is 1).
  BOOL IsDefPrintStateOn() const;
  BOOL IsMobileOptActive() const;
  int UpdateClientFlags();
  BOOL WriteDefPrintState(DWORD value, BOOL apply);

  // The store that Load reads first and Save writes (nullptr when none), and the other one that
  // Load falls back to.
  void ChooseStores(CMyRegistry** primary, CMyRegistry** secondary) const;

  DWORD ReadDWORD(CMyRegistry* primary, CMyRegistry* secondary, const char* name, DWORD* out,
                  DWORD defaultValue, HKEY policyKey);
  // The value as text (a multi-string keeps its '\0' separators); returns its size in bytes as
  // UTF-16 (NUL included), 0 when nothing was read.
  UINT ReadString(CMyRegistry* primary, CMyRegistry* secondary, const char* name,
                  std::string& out, UINT bufferBytes, const char* defaultValue, HKEY policyKey);
  BOOL ReadStringList(CMyRegistry* primary, CMyRegistry* secondary, const char* name,
                      std::vector<std::string>* list, const char* defaultValue, HKEY policyKey);
  // Appends each '\0'-terminated string until an empty one or the end of the data.
  static void MultiStringToList(const std::string& multi, std::vector<std::string>& list);

  std::vector<std::string> m_lstBoundIPs;
  int m_nPreviewPrinter = 0;
  BOOL m_bAppPrinter = FALSE;
  int m_nDefPrintState = 1;
  int m_nNewID = 0;
  BOOL m_bWatchPrinters = TRUE;
  BOOL m_bSetIDList = TRUE;
  BOOL m_bCachePrinterProperties = FALSE;
  int m_nMaxCacheWorkerThreads = 10;
  int m_nPropertyRequestTimeout = 120;
  // "JobMemoryLimit": MiB all connections together may hold for packets in flight.
  int m_nJobMemoryLimit = 256;
  // "MaxOpenDocuments": raw jobs open at the print system at once; later jobs wait for one of
  // them to end.
  int m_nMaxOpenDocuments = 32;
  std::string m_strCustomMapperFile;
  BOOL m_bTryImpersonification = FALSE;
  BOOL m_bRestrictGUI = FALSE;
  std::vector<std::string> m_lstBlockProperties;
  // Addresses besides 127.0.0.1 that may configure the client remotely; empty optional when the
  // value is absent.
  std::optional<std::vector<std::string>> m_pRmtConf;
  BOOL m_bCachePrinterIDs = FALSE;
  std::unique_ptr<CMyRegistry> m_pMachineStore;
  std::unique_ptr<CMyRegistry> m_pUserStore;
  BOOL m_bPreferUserStore = FALSE;
  BOOL m_bMobileOpt = FALSE;
  // The per-user builds read the connection-service key from the user's own store only (the
  // machine's is for the service); TRUE when the last Load found none there, until a key is
  // saved. The gateway login then waits for a key.
  BOOL m_bConnAuthKeyMissing = FALSE;
  // Where the key is kept for the store that Load reads it from (the user's in the per-user
  // builds).
  std::string GetConnAuthKeyPath() const;

 private:
  void ReadDirectMachineValues();
  // The key from the first of the stores that holds one; `found` FALSE when none does.
  DWORD ReadConnAuthKey(CMyRegistry* primary, CMyRegistry* secondary, BOOL* found);
  BOOL SaveConnAuthKey(CMyRegistry* target);
  std::string SecretPathFor(const CMyRegistry* store) const;
};
