// The main window's remote-settings client: reading a client's configuration (command 240),
// storing one (241) and having a client reload its printers (242). A read holds no lock while it
// waits for the client.
#include <mutex>
#include <optional>

#include "app/core/ClientTexts.h"
#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/core/RemoteSettingsClient.h"
#include "app/service/ConsoleMessage.h"
#include "foundation/log/DebugLog.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "foundation/text/StringTable.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/remoteconfig/PrinterChangeText.h"
#include "platform/print/SharedPrinterRead.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterListArchive.h"

namespace {

constexpr const char* kModule = "QuorWnd";
constexpr const char* kLocalClient = "127.0.0.1";

// Why a client refuses a remote-settings command, as far as its acknowledgement tells.
const char* RefusalCause(unsigned ack) {
  if (ack == ACK_REJECTED)
    return "it takes remote settings only from the addresses in its \"RmtConf\", and on its own machine only "
           "from root and from the account it runs as; its log names the address it refused";
  return "its log says why";
}

}  // namespace

BOOL CQuorWnd::GetRemoteConfiguration(const char* address, UINT port) {
  const std::string target = address != nullptr ? address : m_core.m_strGuiAddress;
  if (target.empty()) return TRUE;  // a local client has nothing to fetch
  LogMessage(LOG_INFO, kModule, "Get remote configuration");
  // The exchange holds no lock: a client that is slow to answer holds up nothing else of this
  // process (a reload waits for it on a thread of its own).
  if (port == 0) {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    port = static_cast<UINT>(m_core.m_nRmtPort);
  }
  CRemoteSettingsClient client(target, port);
  if (!client.Open(CMD_GET_CONV)) return FALSE;
  if (client.GetAck() != ACK_OK) {
    LogMessage(LOG_ERROR, kModule, "The client at %s:%u refused to send its configuration (acknowledgement %u): %s",
               target.c_str(), port, client.GetAck(), RefusalCause(client.GetAck()));
    return FALSE;
  }
  if (client.GetPeerKind() == CRemoteSettingsClient::kJavaClient) {
    LogMessage(LOG_ERROR, kModule, "Connection to Java client not supported anymore");
    return TRUE;
  }
  return ReadRmtConfViaCArchive(client);
}

BOOL CQuorWnd::ReadRmtConfViaCArchive(CRemoteSettingsClient& client) {
  CFullConfiguration* config = m_core.GetConfiguration();
  CPrinterList* list = m_core.GetPrinterList();
  if (config == nullptr) return FALSE;
  // What an older client leaves out of its archive stays as this process has it.
  CConfiguration own;
  {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    own.m_ConnInfo = config->m_ConnInfo;
    own.m_strCertName = config->m_strCertName;
    own.m_strReserved = config->m_strReserved;
    own.m_nCertStore = config->m_nCertStore;
  }
  std::unique_ptr<CConfiguration> received;
  std::unique_ptr<CPrinterListArchive> printers;
  std::string error = "the archive did not arrive whole";
  const bool read = client.ReceiveUntil([&](std::string_view bytes, bool& whole) {
    CArchive in(bytes);
    auto records = std::make_unique<CPrinterListArchive>(list);
    std::unique_ptr<CConfiguration> loaded = CConfiguration::Load(in, CConfigurationArchiveContext{records.get(), &own, FALSE});
    whole = loaded != nullptr;
    if (loaded) {
      received = std::move(loaded);
      printers = std::move(records);
      return true;
    }
    if (in.GetError() == CArchive::Error::Truncated) return true;
    error = in.GetErrorText();
    return false;
  });
  if (!read) {
    LogMessage(LOG_ERROR, kModule, "ReadRmtConfViaCArchive failed: %s", error.c_str());
    return FALSE;
  }
  // Taking the configuration asks the print system for its default printer (the property cache
  // looks for the current printer) and restarts the list's observation: that is read before the
  // configuration lock, so that no reader of the configuration waits for a slow print system.
  platform::SharedPrinterRead answers(m_core.GetSpooler());
  if (list != nullptr) list->ReadAhead(answers, CPrinterList::PrintSystemWork::Start);
  answers.ReadAhead(false, true);
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  {
    // The client's printers and default printer move the revision once.
    std::optional<CPrinterList::RevisionHold> hold;
    if (list != nullptr) hold.emplace(*list);
    config->CopyFrom(*received);
    if (list != nullptr) printers->Apply();
  }
  if (list != nullptr) list->RestartCachingAndObservation(FALSE);
  return TRUE;
}

int CQuorWnd::WriteRmtConfViaCArchive(CRemoteSettingsClient& client) {
  CFullConfiguration* config = m_core.GetConfiguration();
  if (config == nullptr) return 0;
  CPrinterListArchive printers(m_core.GetPrinterList());
  CArchive out;
  config->Store(out, CConfigurationArchiveContext{&printers, nullptr, GetState() == 1 ? TRUE : FALSE});
  std::string result;
  if (!client.Send(out.Bytes()) || !client.Receive(4, result)) return 0;
  return static_cast<int>(GetLe32(reinterpret_cast<const BYTE*>(result.data())));
}

BOOL CQuorWnd::StoreRemoteConfiguration() {
  const std::string& target = m_core.m_strGuiAddress;
  CFullConfiguration* config = m_core.GetConfiguration();
  if (target.empty() || config == nullptr) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
  const int port = m_nSettingsPort > 0 ? m_nSettingsPort : config->m_nPort;
  CRemoteSettingsClient client(target, static_cast<UINT>(port));
  BOOL stored = FALSE;
  if (client.Open(CMD_PUT_CONV) && client.GetAck() == ACK_OK) {
    if (client.GetPeerKind() == CRemoteSettingsClient::kJavaClient) {
      LogMessage(LOG_INFO, kModule, "Connection to Java client not supported");
    } else {
      const int result = WriteRmtConfViaCArchive(client);
      stored = result != 0 ? TRUE : FALSE;
      if (!stored && config->m_nPort != port) {
        LogMessage(LOG_ERROR, kModule,
                   "The client at %s:%d did not take the configuration: it cannot listen on the new port %d, or "
                   "could not save it (its log says which); choose another port or try again",
                   target.c_str(), port, config->m_nPort);
      } else if (!stored) {
        LogMessage(LOG_ERROR, kModule, "The client at %s did not save the configuration", target.c_str());
      }
    }
  } else if (client.GetAck() != 0) {
    LogMessage(LOG_ERROR, kModule, "The client at %s refused the configuration (acknowledgement %u)", target.c_str(),
               client.GetAck());
  } else {
    LogMessage(LOG_ERROR, kModule, "The client at %s:%d could not be reached to store the configuration",
               target.c_str(), port);
  }
  if (!stored) ShowMessageBoxNoCaption(LoadResString(IDS_REMOTE_SAVE_FAILED), MB_SYSTEMMODAL | MB_ICONERROR, 0, 1);
  return stored;
}

BOOL CQuorWnd::SendReread(const char* address, UINT port) {
  if (address == nullptr) return FALSE;
  CRemoteSettingsClient client(address, port);
  if (!client.Open(CMD_REREADPRINTERCONF, REREAD_REPORT_FAILURE)) {
    // The client's line above gives the address and the system's error with its meaning.
    LogToFileOnly(LOG_ERROR, kModule, "error while sending reread: " + std::to_string(platform::WSAGetLastError()));
    return FALSE;
  }
  LogMessage(LOG_INFO, kModule, "reread send");
  if (client.GetAck() != ACK_OK) {
    LogMessage(LOG_ERROR, kModule, "The client at %s:%u refused the reread (acknowledgement %u): %s", address, port,
               client.GetAck(), RefusalCause(client.GetAck()));
    return FALSE;
  }
  // The client acknowledges at once and reloads on a thread of its own; what it changed follows
  // once the reload has ended (UTF-16LE lines, the last one empty), on a connection that is still
  // open. What is read of the client afterwards is then the reloaded list.
  const std::string_view end("\n\0\n\0", 4);
  std::string changes;
  const bool ended = client.ReceiveUntil([&end, &changes](std::string_view bytes, bool& whole) {
    whole = bytes.size() % 2 == 0 && bytes.size() >= end.size() && bytes.substr(bytes.size() - end.size()) == end;
    if (whole) changes = platform::Utf16LeBytesToUtf8(bytes.data(), bytes.size(), false);
    return true;
  });
  client.EndSending();
  if (!ended)
    LogMessage(LOG_WARNING, kModule, "The client at %s:%u took the reread but did not say that its reload ended",
               address, port);
  if (const std::optional<std::string> failure = ReloadFailureOf(changes)) {
    LogMessage(LOG_ERROR, kModule, "The client at %s:%u could not reload its printers and kept them: %s", address,
               port, failure->c_str());
    return FALSE;
  }
  return TRUE;
}

BOOL CQuorWnd::ReloadPrinters() {
  UINT port = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
    if (CFullConfiguration* config = m_core.GetConfiguration()) port = static_cast<UINT>(config->m_nPort);
  }
  if (!m_core.m_strGuiAddress.empty()) {
    // The client's remote-settings port (/p, or where the sheet moved it), as its configuration is
    // read there: "Port" here is this machine's until a configuration has been read.
    {
      std::lock_guard<std::recursive_mutex> lock(m_core.ConfigLock());
      port = static_cast<UINT>(m_core.m_nRmtPort);
    }
    if (!SendReread(m_core.m_strGuiAddress.c_str(), port)) return FALSE;
    GetRemoteConfiguration(nullptr);
    return TRUE;
  }
  // The client is this process: its own loop would have to answer the command it waits for. An
  // open sheet shows the printers reloaded.
  if (!m_core.m_bConfigOnly && m_core.IsClientRunning()) {
    if (!m_core.ReloadOwnPrinters()) return FALSE;
    QvPostMessage(GetSafeHwnd(), WM_REBUILD_CONFIG_SHEET, 0, 0);
    return TRUE;
  }
  const BOOL sent = SendReread(kLocalClient, port);
  // The local client listens on the configured "Port". A local list that could not be read again
  // is kept, and the reload reported as failed.
  if (sent && m_core.m_bConfigOnly && !GetRemoteConfiguration(kLocalClient, port)) {
    if (CPrinterList* list = m_core.GetPrinterList()) return list->Initialize(nullptr, FALSE);
  }
  return sent;
}
