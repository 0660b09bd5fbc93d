#include "jobs/protocol/Proto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "jobs/protocol/DataComm.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/protocol/HttpProbe.h"
#include "jobs/protocol/ProtoLog.h"
#include "jobs/renderer/QVViewHandler.h"
#include "platform/loop/MessageLoop.h"

namespace {

std::atomic<DWORD> g_nextProtoId{1};

// Handlers used when the context has none: every further command is refused.
CProtoCommands& DefaultCommands() {
  static CProtoCommands commands;
  return commands;
}

}  // namespace

CProto::CProto(const CClientContext& context, int mode, CDataComm* peer)
    : m_dwId(g_nextProtoId.fetch_add(1)),
      m_handle(this, [](CProto*) {}),
      m_env(context),
      m_commands(m_env.commands ? *m_env.commands : DefaultCommands()),
      m_nMode(mode) {
  m_pPrinterObj = m_env.CreatePrintOutput();
  m_pLoop = platform::MessageLoop::Current();
  if (mode == 0) {
    m_pPeer = peer;
  } else {
    PROTO_LOG(LOG_INFO, "Initialized by virtual driver");
  }
  if (m_env.createTls) {
    m_pTls = m_env.createTls();
  }
  m_packet.SetPool(&m_blocks);
  m_nState = CREATED;
  PROTO_LOG(LOG_INFO, "Created");
}

CProto::~CProto() {
  PROTO_LOG(LOG_INFO, "Destructor called");
  // What reports to this engine from now on (a document's worker, a slot) finds it gone.
  m_handle.reset();
  m_commands.OnProtoDestroyed(*this);
  m_pCommandState.reset();
  m_spool.Close();
  DeleteSpoolFile();
  // A job whose last packet and end-of-data write were accepted is the renderer's to finish; the
  // binding closes it once the renderer reports its end. A job that did not reach its end is
  // thrown away, never finished.
  if (m_hRendererJob != 0 && m_pRenderer != nullptr && m_bEndOfDataWritten && m_bRendererWaiting &&
      !m_bJobFailed) {
    m_pRenderer->HandOver(m_hRendererJob, (GetJobFlags() & JOB_WAIT_PRINTED) != 0 ? TRUE : FALSE);
    if (m_env.events) m_env.events->RemoveRendererJob(m_hRendererJob, this);
    m_hRendererJob = 0;
    ReportJob("handed to the renderer; the connection ended before its answer");
  }
  if (IsLastPacketUnderWay()) {
    // The job's whole data had come. Its last block with the document's worker ends there, and
    // the worker writes the job's line once the print system has the job; a last packet that
    // still waited for memory or a document slot is not printed.
    if (m_document && m_bLastAckOwed && m_jobReport.IsStarted()) {
      SetReportTarget();
      m_document->FinishApart(std::move(m_jobReport));
      m_jobReport = CJobReport();
      m_document.reset();
    } else {
      // The last packet has come whole but is not decompressed yet: it counts as its header says.
      m_jobReport.AddBytes(m_packet.GetHeader().originalSize);
      ReportJob(CJobReport::kStoppedFirst);
    }
  }
  // A job that the client's own stop cut off did not end by its peer's doing.
  ReportJob(m_env.stopping != nullptr && *m_env.stopping ? CJobReport::kStoppedFirst
                                                         : "the connection ended before the job's end");
  CloseRendererJob();
  AbortOutput();
  ReleasePacketMemory(TRUE);
}

void CProto::InitPeerConn() {
  // Kept: once the peer has closed, the socket no longer knows it.
  m_strPeerAddress = GetPeerAddress();
  m_nState = WAITFIRSTHEADER;
  m_nGatewayClock = m_env.NowSeconds();
  SendAck(m_env.config ? m_env.config->GetClientFlags() : ACK0_NORMAL);
  PROTO_LOG(LOG_INFO, "InitPeerConn: Ack0 replied");
}

const char* CProto::GetStateName() const {
  switch (m_nState) {
    case CREATED: return "CREATED";
    case WAITFIRSTHEADER: return "WAITFIRSTHEADER";
    case WAITFORHEADER: return "WAITFORHEADER";
    case WAITFORHTTPREQ: return "WAITFORHTTPREQ";
    case CMDERR: return "CMDERR";
    case GETFILE: return "GETFILE";
    case GOTFILE: return "GOTFILE";
    case WAITJOBHEADER: return "WAITJOBHEADER";
    case WAITPACKETHEADER: return "WAITPACKETHEADER";
    case GETDATA: return "GETDATA";
    case GOTDATA: return "GOTDATA";
    default: return "UNKNOWN";
  }
}

std::string CProto::GetPeerAddress() const {
  if (!m_strPeerAddress.empty()) {
    return m_strPeerAddress;
  }
  std::string address;
  if (m_pPeer != nullptr) {
    m_pPeer->GetPeerAddress(address);
  }
  return address;
}

BOOL CProto::IsAwaitingPeer() const {
  if (m_bFinished || m_bWaitForUser || m_nState == CREATED) return FALSE;
  if (m_document && (m_nState == WAITPACKETHEADER || m_nState == GETDATA)) return FALSE;
  if (m_bOutputBusy || m_bLastAckOwed || m_bMemoryWait || m_bSlotWait || m_bPrinterNameWait || m_bRendererWaiting ||
      m_nAsyncCalls > 0) {
    return FALSE;
  }
  return m_commands.IsAnswerPending(*this) ? FALSE : TRUE;
}

void CProto::GetReceivedData(UINT length, const BYTE* data) {
  struct DispatchScope {
    int& depth;
    explicit DispatchScope(int& d) : depth(d) { ++depth; }
    ~DispatchScope() { --depth; }
  } scope(m_nDispatchDepth);
  std::vector<BYTE> behind;
  if (!(m_pTls && m_pTls->IsReady())) {
    if (data == nullptr || length == 0) {
      return;
    }
    const int before = m_nState;
    Dispatch(data, length);
    if (m_nState == CMDERR && before != CMDERR) {
      EndConnectionOnError();
      return;
    }
    if (!(m_pTls && m_pTls->IsReady()) || m_tlsLeftover.empty()) {
      return;
    }
    // The handshake completed in these bytes; what came behind its last message is records.
    behind.swap(m_tlsLeftover);
    data = behind.data();
    length = static_cast<UINT>(behind.size());
  }
  ReceiveRecords(data, length);
}

void CProto::TakeReceivedInPlace(std::size_t placed, const BYTE* rest, std::size_t restLength) {
  struct DispatchScope {
    int& depth;
    explicit DispatchScope(int& d) : depth(d) { ++depth; }
    ~DispatchScope() { --depth; }
  } scope(m_nDispatchDepth);
  const int before = m_nState;
  ReceivePacketInPlace(placed, rest, restLength);
  if (m_nState == CMDERR && before != CMDERR) {
    EndConnectionOnError();
  }
}

void CProto::ReceiveRecords(const BYTE* data, UINT length) {
  if (m_nState == CMDERR || m_bTlsBroken || m_bTlsClosed) {
    return;
  }
  // Only a connection whose transport stops receiving holds records: its bytes wait in order,
  // behind the ones held.
  const BOOL canHold = m_pPeer != nullptr && m_pLoop != nullptr;
  std::vector<BYTE> input;
  if (!m_tlsHeldInput.empty()) {
    input.swap(m_tlsHeldInput);
    input.insert(input.end(), data, data + length);
    data = input.data();
    length = static_cast<UINT>(input.size());
  }
  if (canHold && IsReceivePaused()) {
    m_tlsHeldInput.assign(data, data + length);
    m_bTlsInputHeld = TRUE;
    return;
  }
  m_bTlsInputHeld = FALSE;
  ++m_nReceiveDepth;
  std::vector<BYTE> plain;
  // The received bytes go through the TLS layer, and then nothing more while it yields records
  // it held back: each record is dispatched as a receive of its own. Once a record has made the
  // engine wait (a job's last packet at the print output), the records behind it (the server's
  // close_notify, say) wait in the layer until it goes on.
  for (;;) {
    if (canHold && IsReceivePaused()) {
      m_bTlsInputHeld = TRUE;
      break;
    }
    const CProtoTls::CryptResult result = Crypt(data, length, CRYPT_DECRYPT, plain);
    data = nullptr;
    length = 0;
    if (result == CProtoTls::CRYPT_MORE) {
      break;
    }
    if (result == CProtoTls::CRYPT_CLOSED) {
      // The server's clean end of the session is its close of the connection: a spool file
      // received whole is printed, one cut short is not.
      if (!m_bFinished) OnConnClose();
      break;
    }
    const int before = m_nState;
    if (result == CProtoTls::CRYPT_ERROR) {
      m_nState = CMDERR;
    } else {
      Dispatch(plain.data(), static_cast<UINT>(plain.size()));
    }
    if (m_nState == CMDERR && before != CMDERR) {
      EndConnectionOnError();
      break;
    }
  }
  --m_nReceiveDepth;
}

void CProto::TakeHeldRecords() {
  m_bHeldRecordsPosted = FALSE;
  if (m_bTlsInputHeld && !m_bFinished && !IsReceivePaused()) {
    GetReceivedData(0, nullptr);
  }
}

CProtoTls::CryptResult CProto::Crypt(const BYTE* data, UINT length, CryptDirection direction,
                                     std::vector<BYTE>& out) {
  out.clear();
  CProtoTls::CryptResult result;
  if (direction == CRYPT_ENCRYPT) {
    PROTO_LOG(LOG_INFO, "encrypting buffer...");
    result = m_pTls->Encrypt(data, length, out);
    if (result != CProtoTls::CRYPT_OK || out.empty()) {
      result = CProtoTls::CRYPT_ERROR;
    }
  } else {
    PROTO_LOG(LOG_INFO, "decrypting buffer...");
    std::vector<BYTE> toSend;
    result = m_pTls->Decrypt(data, length, out, toSend);
    // What the TLS layer wrote on the way (an answer to a key update, a certificate, an alert)
    // goes out before any reply to the decrypted data.
    if (!toSend.empty() && SendRaw(toSend.data(), static_cast<UINT>(toSend.size())) < 0) {
      PROTO_LOG(LOG_ERROR, "Error %d while sending data to server", errno);
    }
  }
  if (result == CProtoTls::CRYPT_ERROR) {
    if (direction == CRYPT_ENCRYPT) {
      PROTO_LOG(LOG_ERROR, "encrypting failed");
    } else {
      PROTO_LOG(LOG_ERROR, "decrypting failed");
    }
    // Nothing more passes the layer on this connection, in either direction.
    m_bTlsBroken = TRUE;
  } else if (result == CProtoTls::CRYPT_CLOSED) {
    m_bTlsClosed = TRUE;
  }
  return result;
}

int CProto::SendRaw(const BYTE* bytes, UINT length) {
  if (m_nMode == 0) {
    return m_pPeer != nullptr ? m_pPeer->Send(bytes, static_cast<int>(length)) : -1;
  }
  return m_queueSender ? m_queueSender(bytes, length) : -1;
}

void CProto::EndConnectionOnError() {
  if (m_bFinished) {
    SendAck(ACK_FAILED);
  }
  OnConnClose();
}

void CProto::Dispatch(const BYTE* data, UINT length) {
  switch (m_nState) {
    case CREATED:
      m_commands.OnGatewayAnswer(*this, data, length);
      break;
    case WAITFIRSTHEADER:
    case WAITSSLHEADER:
    case WAITFORHEADER:
      WaitHeader(data, length);
      break;
    case WAITFORHTTPREQ:
      AnswerHttpRequest(data, length);
      break;
    case GETFILE:
    case GOTFILE:  // bytes past the announced length end the connection
      ReceiveSpoolData(data, length);
      break;
    case WAITJOBHEADER:
      ExtractJobHeader(data, length);
      break;
    case WAITPACKETHEADER:
      CMD_Send_Data_Compr(data, length);
      break;
    case GETDATA:
      if (m_dwCommand == CMD_SEND_PRINT_DATA_COMPR) {
        CMD_Send_Data_Compr(data, length);
      } else if (m_dwCommand == CMD_SEND_MESSAGE) {
        m_commands.ReceiveMessageText(*this, data, length);
      } else if (m_dwCommand == CMD_PUT_CONV) {
        m_commands.ReceiveConfiguration(*this, data, length);
      } else {
        PROTO_LOG(LOG_ERROR, "Unknown Command(%d)", static_cast<int>(m_dwCommand));
        m_nState = CMDERR;
      }
      break;
    case SSLHANDSHAKE:
      SSLHandshake(data, length);
      break;
    default:  // CMDERR, GOTDATA: ignored
      break;
  }
}

int CProto::ParsePrinterID(const BYTE* text, UINT size) {
  UINT i = 0;
  while (i < size && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < size && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

void CProto::WaitHeader(const BYTE* data, UINT length) {
  // Only the first byte of a new command header can start an HTTP request; a receive that
  // continues a header split across receives is header data.
  // A channel connection carries no HTTP: there 'G' is a header byte like any other.
  const BOOL newHeader = m_header.GetCount() == 0 || m_header.IsComplete();
  if (m_nMode == 0 && newHeader && length > 0 && (data[0] == 'G' || data[0] == 'g')) {
    m_nState = WAITFORHTTPREQ;
    AnswerHttpRequest(data, length);
    return;
  }
  m_nState = WAITFORHEADER;
  PROTO_LOG(LOG_INFO, "1st headerbyte received");
  UINT used = 0;
  if (m_header.IsComplete()) {
    PROTO_LOG(LOG_ERROR, "too many bytes in WAITFORHEADER");
    m_nState = CMDERR;
  } else {
    used = static_cast<UINT>(m_header.Append(data, length));
    if (!m_header.IsComplete()) {
      return;
    }
    PROTO_LOG(LOG_INFO, "header received");
    const BYTE* header = m_header.GetData();
    namespace field = CommandHeaderField;
    m_dwProtocolVersion = GetLe32(header + field::ProtocolVersion);
    m_dwCommand = GetLe32(header + field::Command);
    if (m_dwProtocolVersion == 1) {
      m_dwOrigLength = GetLe32(header + field::Length);
      m_dwAnnounced = GetLe32(header + field::Parameter);
      PROTO_LOG(LOG_INFO,
                "Header:>> Protocol-Version(%ld) >> Command(%ld) >> CompLength(%ld) >> "
                "OrigLength(%ld)",
                static_cast<long>(m_dwProtocolVersion), static_cast<long>(m_dwCommand),
                static_cast<long>(m_dwAnnounced), static_cast<long>(m_dwOrigLength));
    } else if (m_dwProtocolVersion == 2) {
      m_dwLength = m_dwAnnounced = GetLe32(header + field::Length);
      m_dwParameter = GetLe32(header + field::Parameter);
      PROTO_LOG(LOG_INFO, "Header:>> Protocol-Version(%ld) >> Command(%ld) >> Length(%ld)",
                static_cast<long>(m_dwProtocolVersion), static_cast<long>(m_dwCommand),
                static_cast<long>(m_dwLength));
    } else {
      SendAck(ACK_FAILED);
      m_nState = CMDERR;
      PROTO_LOG(LOG_ERROR, "ERROR: Wrong Version Number");
    }
    m_nPrinterID = ParsePrinterID(header + field::PrinterID, PROTO_PRINTERID_SIZE);
    PROTO_LOG(LOG_INFO, "WaitHeader : (CommandHeader) Command: %u, PrinterID: %i,",
              static_cast<unsigned>(m_dwCommand), m_nPrinterID);
    if (m_nState != CMDERR) {
      if (m_env.config && m_env.config->IsMobileMode()) {
        PROTO_LOG(LOG_INFO, "MobileClient, ignoring PrinterID");
        m_nPrinterID = -1;
      }
      DispatchCommand();
    }
  }
  if (used < length) {
    PROTO_LOG(LOG_ERROR, "received extra bytes in WAITFORHEADER");
    m_nState = CMDERR;
  }
}

BOOL CProto::CheckVersion(const char* name) {
  if (m_dwProtocolVersion >= 2) {
    return TRUE;
  }
  SendAck(ACK_FAILED);
  m_nState = CMDERR;
  PROTO_LOG(LOG_ERROR, "Error wrong version: %lu, need %lu",
            static_cast<unsigned long>(m_dwProtocolVersion), 2ul);
  PROTO_LOG(LOG_INFO, "WaitHeader: Command:%s rejected", name);
  return FALSE;
}

void CProto::RefuseCommand(const char* name) {
  PROTO_LOG(LOG_INFO, "WaitHeader: Command:%s rejected", name);
  SendAck(ACK_REJECTED);
  m_nState = CMDERR;
}

BOOL CProto::IsRemoteConfigAllowed() {
  if (m_env.config == nullptr) return FALSE;
  const std::string address = GetPeerAddress();
  if (address.empty()) return FALSE;
  std::vector<std::string> listed;
  {
    const auto lock = LockConfiguration();
    if (!m_env.config->GetRemoteConfigAddresses(listed)) return FALSE;
  }
  const bool inList = std::find(listed.begin(), listed.end(), address) != listed.end();
  if (m_nMode != 0 || m_pPeer == nullptr || m_pPeer->IsConnSvcMode()) {
    if (!inList) PROTO_LOG(LOG_WARNING, "Remote configuration from %s refused: not listed in RmtConf", address.c_str());
    return inList ? TRUE : FALSE;
  }
  platform::TcpEndpoints ends;
  if (!m_pPeer->GetEndpoints(ends)) return FALSE;
  const bool local = platform::IsLoopbackAddress(ends.peerAddress) || ends.peerAddress == ends.localAddress;
  if (!local) {
    if (!inList) PROTO_LOG(LOG_WARNING, "Remote configuration from %s refused: not listed in RmtConf", address.c_str());
    return inList ? TRUE : FALSE;
  }
  uid_t owner = 0;
  const bool found = m_env.findLocalPeer ? m_env.findLocalPeer(ends, owner) : platform::FindLocalPeerUid(ends, owner);
  if (!found) {
    PROTO_LOG(LOG_WARNING, "Remote configuration from %s:%u refused: its socket is not found on this machine",
              ends.peerAddress.c_str(), ends.peerPort);
    return FALSE;
  }
  if (owner != 0 && owner != platform::GetEffectiveUid()) {
    PROTO_LOG(LOG_WARNING, "Remote configuration from %s:%u refused: its socket belongs to user id %u",
              ends.peerAddress.c_str(), ends.peerPort, static_cast<unsigned>(owner));
    return FALSE;
  }
  return TRUE;
}

void CProto::CutOff() {
  m_nState = CMDERR;
  if (m_nMode == 0 && m_pPeer != nullptr) m_pPeer->Disconnect();
  OnConnClose();
}

void CProto::SendValue(DWORD value) {
  BYTE bytes[4];
  PutLe32(bytes, value);
  SendToPeer(bytes, sizeof(bytes));
}

void CProto::DispatchCommand() {
  // Remote configuration is not read or written over a channel connection.
  if (m_nMode == 1 && (m_dwCommand == CMD_GET_CONV || m_dwCommand == CMD_PUT_CONV)) {
    SendAck(ACK_REJECTED);
    PROTO_LOG(LOG_ERROR, "Unknown Command(%d)", static_cast<int>(m_dwCommand));
    m_nState = CMDERR;
    return;
  }
  switch (m_dwCommand) {
    case CMD_SEND_DRUCKDATA:
      if (m_commands.CanPrintSpoolFile() && CreateSpoolFile()) {
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_SEND_DRUCKDATA  accepted");
        // The job's line is written whatever becomes of the upload.
        m_jobReport.Start(GetPeerAddress(), m_nPrinterID);
        SendAck(ACK_OK);
        m_nState = GETFILE;
      } else {
        RefuseCommand("CMD_SEND_DRUCKDATA");
      }
      break;
    case CMD_GET_PRINTER_ID_LIST:
    case CMD_GET_PRINTER_ID_LISTW: {
      const BOOL wide = m_dwCommand == CMD_GET_PRINTER_ID_LISTW;
      if (CheckVersion(wide ? "CMD_GET_PRINTER_ID_LISTW" : "CMD_GET_PRINTER_ID_LIST")) {
        m_commands.SendPrinterIdList(*this, wide);
      }
      break;
    }
    case CMD_SEND_MESSAGE:
      if (CheckVersion("CMD_SEND_MESSAGE")) {
        if (m_commands.StartMessage(*this)) {
          SendAck(ACK_OK);
          PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_SEND_MESSAGE  accepted");
          m_nState = GETDATA;
          // A message without text is complete with its header: no data will follow.
          if (m_dwLength == 0) {
            m_commands.ReceiveMessageText(*this, nullptr, 0);
          }
        } else {
          RefuseCommand("CMD_SEND_MESSAGE");
        }
      }
      break;
    case CMD_SEND_FONT:
    case CMD_QUERY_FONT:
    case CMD_QUERY_SPL_MEM: {
      const char* name = m_dwCommand == CMD_SEND_FONT    ? "CMD_SEND_FONT"
                         : m_dwCommand == CMD_QUERY_FONT ? "CMD_QUERY_FONT"
                                                         : "CMD_QUERY_SPL_MEM";
      if (CheckVersion(name)) {
        RefuseCommand(name);
      }
      break;
    }
    case CMD_SEND_PRINT_DATA_COMPR:
      if (CheckVersion("CMD_SEND_PRINT_DATA_COMPR")) {
        SendAck(ACK_OK);
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_SEND_PRINT_DATA_COMPR accepted");
        m_bHasJobHeader = FALSE;
        StartJobReport();
        StartPackets();
      }
      break;
    case CMD_QUERY_PK_SIZE:
    case CMD_QUERY_BAND_WIDTH:
    case CMD_GET_BILLING_ID: {
      const char* name = m_dwCommand == CMD_QUERY_PK_SIZE      ? "CMD_QUERY_PK_SIZE"
                         : m_dwCommand == CMD_QUERY_BAND_WIDTH ? "CMD_QUERY_BAND_WIDTH"
                                                               : "CMD_GET_BILLING_ID";
      if (!CheckVersion(name)) {
        break;
      }
      if (m_env.config == nullptr) {
        RefuseCommand(name);
        break;
      }
      DWORD value = 0;
      {
        const auto lock = LockConfiguration();
        value = m_dwCommand == CMD_QUERY_PK_SIZE      ? m_env.config->GetPacketSize()
                : m_dwCommand == CMD_QUERY_BAND_WIDTH ? m_env.config->GetBandwidth()
                                                      : m_env.config->GetBillingID();
      }
      SendAck(ACK_OK);
      SendValue(value);
      if (m_dwCommand == CMD_QUERY_PK_SIZE) {
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_QUERY_PK_SIZE accepted: %u PacketSize",
                  static_cast<unsigned>(value));
      } else if (m_dwCommand == CMD_QUERY_BAND_WIDTH) {
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_QUERY_BAND_WIDTH accepted: %u BandWidth",
                  static_cast<unsigned>(value));
      } else {
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_GET_BILLING_ID accepted: %u",
                  static_cast<unsigned>(value));
      }
      m_nState = GOTDATA;
      break;
    }
    case CMD_SEND_PRINT_DATA_COMPREX:
      if (CheckVersion("CMD_SEND_PRINT_DATA_COMPREX")) {
        SendAck(ACK_OK);
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_SEND_PRINT_DATA_COMPREX accepted");
        // The job's line is written from here on, also when its header never comes.
        StartJobReport();
        m_jobHeaderBytes.Start(2);
        m_nState = WAITJOBHEADER;
      }
      break;
    case CMD_START_ENCRYPTION:
      if (CheckVersion("CMD_START_ENCRYPTION")) {
        StartEncryption();
      }
      break;
    case CMD_GET_PRINTER_PROPS:
      if (CheckVersion("CMD_GET_PRINTER_PROPS")) {
        m_commands.StartPropertyRequest(*this, m_nPrinterID);
      }
      break;
    case CMD_SEND_PRINT_DATA_COMPRECONN:
      if (CheckVersion("CMD_SEND_PRINT_DATA_COMPRECONN")) {
        SendAck(ACK_OK);
        PROTO_LOG(LOG_INFO, "WaitHeader: Command:CMD_SEND_PRINT_DATA_COMPRECONN accepted");
      }
      break;
    case CMD_GET_CONF_CHANGES_NOTIFY:
      if (CheckVersion("CMD_GET_CONF_CHANGES_NOTIFY")) {
        m_commands.CMD_GetConfChangesNotification(*this);
      }
      break;
    case CMD_GET_PRINTER_STATUS:
      if (CheckVersion("CMD_GET_PRINTER_STATUS")) {
        m_commands.CMD_SendPrinterStatus(*this, m_nPrinterID);
      }
      break;
    case CMD_GET_CONV:
    case CMD_PUT_CONV:
    case CMD_REREADPRINTERCONF:
      if (CheckVersion(m_dwCommand == CMD_GET_CONV   ? "CMD_GET_CONV"
                       : m_dwCommand == CMD_PUT_CONV ? "CMD_PUT_CONV"
                                                     : "CMD_REREADPRINTERCONF")) {
        m_commands.RemoteConfiguration(*this, m_dwCommand);
      }
      break;
    default:
      SendAck(ACK_REJECTED);
      PROTO_LOG(LOG_ERROR, "Unknown Command(%d)", static_cast<int>(m_dwCommand));
      m_nState = CMDERR;
      break;
  }
}

void CProto::StartEncryption() {
  if (!m_pTls || !m_pTls->Prepare()) {
    SendAck(ACK_REJECTED);
    return;
  }
  m_nState = SSLHANDSHAKE;
  SendAck(ACK_OK);
  SSLHandshake(nullptr, 0);
}

void CProto::SSLHandshake(const BYTE* data, UINT length) {
  std::vector<BYTE> out;
  std::vector<BYTE> leftover;
  const CProtoTls::HandshakeResult result = m_pTls->HandshakeStep(data, length, out, leftover);
  // Handshake messages travel in plain: the last flight of a completed handshake, and the alert
  // of a failed one before the connection ends.
  if (!out.empty() && SendRaw(out.data(), static_cast<UINT>(out.size())) < 0) {
    PROTO_LOG(LOG_ERROR, "Error %d while sending data to server", errno);
  }
  if (result == CProtoTls::HANDSHAKE_ERROR) {
    PROTO_LOG(LOG_ERROR, "SSLHandshake: error occured");
    m_nState = CMDERR;
    return;
  }
  if (result == CProtoTls::HANDSHAKE_DONE) {
    m_nState = WAITSSLHEADER;
    m_header.Start(PROTO_HEADER_SIZE);
    m_tlsLeftover = std::move(leftover);  // decrypted once this receive's dispatch returns
  }
}

int CProto::SendToPeer(const void* data, UINT length) {
  PROTO_LOG(LOG_INFO, "SendToPeer");
  const BYTE* bytes = static_cast<const BYTE*>(data);
  if (bytes == nullptr || length == 0) {
    return -1;
  }
  std::vector<BYTE> encrypted;
  if (m_pTls && m_pTls->IsReady()) {
    if (m_bTlsBroken) {
      return -1;
    }
    if (Crypt(bytes, length, CRYPT_ENCRYPT, encrypted) != CProtoTls::CRYPT_OK) {
      m_nState = CMDERR;
      if (m_nReceiveDepth == 0) {
        OnConnClose();  // inside a receive, the receive ends the connection
      }
      return -1;
    }
    bytes = encrypted.data();
    length = static_cast<UINT>(encrypted.size());
  }
  PROTO_LOG(LOG_INFO, "sending %lu bytes", static_cast<unsigned long>(length));
  if (m_nMode == 0) {
    if (m_pPeer == nullptr) {
      return -1;
    }
    m_pPeer->Send(bytes, static_cast<int>(length));
    return 0;
  }
  return SendRaw(bytes, length) < 0 ? -1 : 0;
}

void CProto::SendAck(BYTE ack) {
  SendToPeer(&ack, 1);
  PROTO_LOG(LOG_INFO, "Ack sent: %d", ack);
}

void CProto::OnConnClose() {
  PROTO_LOG(LOG_INFO, "OnConnClose called");
  if (m_bWaitForUser) {
    PROTO_LOG(LOG_WARNING, "Canceled socket closing, socket marked as wait_for_user");
    return;
  }
  // Records held in the TLS layer arrived before the close: they are taken first (the server's
  // close_notify among them ends the connection there).
  if (m_bTlsInputHeld && !IsReceivePaused()) {
    GetReceivedData(0, nullptr);
    if (m_bFinished) {
      return;
    }
  }
  if (IsLastPacketUnderWay()) {
    // All of the job has come: the connection ends with the job, which writes its line then.
    PROTO_LOG(LOG_INFO, "OnConnClose: the job's last packet is still being written");
    m_bClosePending = TRUE;
    return;
  }
  {
    const auto lock = LockConfiguration();
    if (m_nState == GOTFILE && m_dwCommand == CMD_SEND_DRUCKDATA) {
      m_spool.Close();
      const std::string path = m_spool.GetPath();
      // The print-out takes the file and its space over, deletes the file and writes the job's
      // line.
      m_jobReport = CJobReport();
      m_commands.PrintSpoolFile(*this, path, m_spool.Release());
    } else if ((m_dwCommand == CMD_SEND_DRUCKDATA && m_nState == GETFILE) ||
               (m_nState == GETDATA && m_dwCommand == CMD_SEND_PRINT_DATA_COMPR)) {
      m_bClosePending = TRUE;
    } else {
      m_spool.Close();
      DeleteSpoolFile();
    }
  }
  PROTO_LOG(LOG_INFO,
            "OnClose(): closed with a total of (%lu) received bytes (header not included)",
            static_cast<unsigned long>(m_spool.GetWritten()));
  m_bFinished = TRUE;
}

std::unique_lock<std::recursive_mutex> CProto::LockConfiguration() const {
  return m_env.configLock ? std::unique_lock(*m_env.configLock)
                          : std::unique_lock<std::recursive_mutex>();
}

void CProto::AnswerHttpRequest(const BYTE* data, UINT length) {
  // Waits for the empty line; a request that grows beyond its bound is answered at once.
  if (!m_httpProbe.Append(data, length)) {
    return;
  }
  if (m_nMode != 0 || m_pPeer == nullptr) {
    m_nState = CMDERR;
    return;
  }
  const std::string_view answer = GetHttpProbeAnswer();
  SendToPeer(answer.data(), static_cast<UINT>(answer.size()));
  m_pPeer->Disconnect();
  m_nState = GOTDATA;
  // The client closed the connection itself: no close event follows, so its end runs here.
  OnConnClose();
}
