// The job data path of the protocol engine: job header, packets, the EMF print stream, the
// renderer, the keep-alive and the spool file of command 1.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "jobs/protocol/EventRegistry.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoLog.h"
#include "jobs/renderer/QVViewHandler.h"
#include "platform/system/ProcessInfo.h"
#include "platform/text/TextConv.h"

namespace {

constexpr const char* kDefaultDocument = "Quorvane Job";
constexpr double kKeepAliveMs = 60000.0;

// Offsets in a DEVMODEW.
constexpr size_t kDmSizeOffset = 68;
constexpr size_t kDmDriverExtraOffset = 70;

// The NUL-terminated text at `offset` inside the first `size` bytes; FALSE when the offset or
// the terminator lies outside.
BOOL TextInside(const std::vector<BYTE>& block, size_t size, size_t offset, std::string& out) {
  if (offset >= size) {
    return FALSE;
  }
  const BYTE* begin = block.data() + offset;
  const BYTE* end = block.data() + size;
  const BYTE* nul = std::find(begin, end, BYTE{0});
  if (nul == end) {
    return FALSE;
  }
  out.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(nul - begin));
  return TRUE;
}

// A DEVMODEW whose fixed fields and driver-extra area lie inside the record.
BOOL DevModeHoldsItself(const std::vector<BYTE>& devMode) {
  if (devMode.size() < kDmDriverExtraOffset + 2) {
    return FALSE;
  }
  const size_t dmSize = GetLe16(devMode.data() + kDmSizeOffset);
  const size_t dmExtra = GetLe16(devMode.data() + kDmDriverExtraOffset);
  return dmSize >= kDmDriverExtraOffset + 2 && dmSize + dmExtra <= devMode.size();
}

const char* UncompressText(int rc) {
  switch (rc) {
    case Z_OK: return "Packet successfuly uncompressed";
    case Z_BUF_ERROR: return "Buffer error in uncompress";
    case Z_MEM_ERROR: return "Memory error in uncompress";
    case Z_DATA_ERROR: return "Input data error in uncompress";
    default: return "";
  }
}

}  // namespace

double CProto::NowMs() const {
  return m_env.nowMs ? m_env.nowMs() : static_cast<double>(platform::GetTickCount64());
}

WORD CProto::GetJobFlags() const {
  return m_jobHeader.size() >= 4 ? GetLe16(m_jobHeader.data() + 2) : 0;
}

// ---- job header ----

void CProto::ExtractJobHeader(const BYTE* data, UINT length) {
  PROTO_LOG(LOG_INFO, "extracting JOBHEADER (%d)", static_cast<int>(length));
  UINT pos = 0;
  while (m_nJobHeaderCount < 2 && pos < length) {
    m_jobHeader.push_back(data[pos++]);
    ++m_nJobHeaderCount;
  }
  if (m_nJobHeaderCount < 2) {
    return;
  }
  if (m_nJobHeaderCount == 2 && m_jobHeader.size() == 2) {
    m_wJobHeaderSize = GetLe16(m_jobHeader.data());
    // A header too short for its fixed fields is refused before anything is read from it.
    if (m_wJobHeaderSize < JOBINFO_V1_MIN_SIZE) {
      PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received illegal header, len=%d",
                static_cast<int>(m_wJobHeaderSize));
      SendAck(ACK_REJECTED);
      m_nState = CMDERR;
      return;
    }
    m_jobHeader.resize(m_wJobHeaderSize, 0);
    PROTO_LOG(LOG_INFO, "len: %d", static_cast<int>(m_wJobHeaderSize));
  }
  if (pos < length) {
    const UINT take = std::min<UINT>(m_wJobHeaderSize - m_nJobHeaderCount, length - pos);
    memcpy(m_jobHeader.data() + m_nJobHeaderCount, data + pos, take);
    m_nJobHeaderCount += take;
    pos += take;
    if (pos < length) {
      PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received (%d) extra Bytes",
                static_cast<int>(length - pos));
      SendAck(ACK_REJECTED);
      m_nState = CMDERR;
      return;
    }
  }
  if (m_nJobHeaderCount < m_wJobHeaderSize) {
    return;
  }
  const BOOL v2 = GetLe16(m_jobHeader.data() + 4) >= JOBINFO_V2_USER_OFFSET;
  if (v2 && m_wJobHeaderSize < JOBINFO_V2_MIN_SIZE) {
    PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received illegal header, len=%d",
              static_cast<int>(m_wJobHeaderSize));
    SendAck(ACK_REJECTED);
    m_nState = CMDERR;
    return;
  }
  ConvertJobHeaderNames();
  if (!CheckJobFlags()) {
    PROTO_LOG(LOG_ERROR, "OnReceive: unknown CMD_SEND_PRINT_DATA_COMPREX flags received (%d)",
              static_cast<int>(GetJobFlags()));
    SendAck(ACK_REJECTED);
    m_nState = CMDERR;
    return;
  }
  m_bHasJobHeader = TRUE;
  FillJobInfo();
  m_nState = WAITPACKETHEADER;
  m_dwCommand = CMD_SEND_PRINT_DATA_COMPR;
  m_nPacketHeaderCount = 0;
  m_bFirstPacket = TRUE;
  memset(m_packetHeader, 0, sizeof(m_packetHeader));
  SendAck(ACK_OK);
}

void CProto::ConvertJobHeaderNames() {
  const size_t size = m_wJobHeaderSize;
  const WORD userOffset = GetLe16(m_jobHeader.data() + 4);
  const WORD documentOffset = GetLe16(m_jobHeader.data() + 6);
  std::string text;
  m_bHasUser = FALSE;
  m_strUser.clear();
  m_strDocument = kDefaultDocument;
  if (userOffset != 0) {
    if (TextInside(m_jobHeader, size, userOffset, text)) {
      m_strUser = platform::AnsiToUtf8(text);
      m_bHasUser = TRUE;
    } else {
      PROTO_LOG(LOG_ERROR,
                "Error converting to m_JobInfo.pwcsUserName (Error: %d, converted characters: %d)",
                static_cast<int>(ERROR_INVALID_DATA), 0);
    }
  }
  if (documentOffset != 0) {
    if (TextInside(m_jobHeader, size, documentOffset, text)) {
      m_strDocument = platform::AnsiToUtf8(text);
    } else {
      PROTO_LOG(LOG_ERROR,
                "Error converting to m_JobInfo.pwcsDocumentName (Error: %d, converted characters: "
                "%d)",
                static_cast<int>(ERROR_INVALID_DATA), 0);
    }
  }
  if (userOffset < JOBINFO_V2_USER_OFFSET) {
    return;
  }
  // JOBINFO_V2: the UTF-8 names, when present, replace the 8-bit ones.
  const WORD utf8User = GetLe16(m_jobHeader.data() + 12);
  const WORD utf8Document = GetLe16(m_jobHeader.data() + 14);
  struct Utf8Name {
    WORD offset;
    std::string* target;
    BOOL* present;
    const char* beyond;
    const char* exceeds;
  };
  BOOL documentPresent = FALSE;
  const Utf8Name names[] = {
      {utf8Document, &m_strDocument, &documentPresent,
       "Wrong JOBINFO_V2! UTF8-document name is beyond struct (struct size: %d, doc pos: %d",
       "Wrong JOBINFO_V2! UTF8-document name exceeds struct (struct size: %d, doc pos: %d, doc len: "
       "%d"},
      {utf8User, &m_strUser, &m_bHasUser,
       "Wrong JOBINFO_V2! UTF8-user name is beyond struct (struct size: %d, user pos: %d",
       "Wrong JOBINFO_V2! UTF8-user name exceeds struct (struct size: %d, doc pos: %d, doc len: %d"},
  };
  for (const Utf8Name& name : names) {
    if (name.offset == 0) {
      continue;
    }
    if (name.offset >= size) {
      LogMessage(LOG_ERROR, "Proto", name.beyond, static_cast<int>(size),
                 static_cast<int>(name.offset));
      continue;
    }
    if (!TextInside(m_jobHeader, size, name.offset, text)) {
      // A name must end inside the header; one that does not is not taken.
      LogMessage(LOG_ERROR, "Proto", name.exceeds, static_cast<int>(size),
                 static_cast<int>(name.offset), static_cast<int>(size - name.offset));
      continue;
    }
    if (text.empty()) {
      LogMessage(LOG_ERROR, "Proto", "MakeWCHARFromUTF8 (1) failed with %d. Input string: %s",
                 static_cast<int>(ERROR_INVALID_PARAMETER), "");
      continue;
    }
    // Invalid sequences become U+FFFD, as the system's conversion does.
    *name.target = platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
    *name.present = TRUE;
  }
}

BOOL CProto::CheckJobFlags() {
  WORD flags = GetJobFlags();
  if (!(flags & JOB_EMF) && (flags & JOB_WAIT_PRINTED)) {
    flags = static_cast<WORD>((flags & ~0x0F) | ((flags >> 2) & 0x03));
    PutLe16(m_jobHeader.data() + 2, flags);
  }
  switch (flags) {
    case 0:
    case JOB_EMF:
    case JOB_EMF | JOB_WAIT_PRINTED:
    case JOB_PS_FILE:
      return TRUE;
    case JOB_RENDERER_V3 | JOB_EMF:
    case JOB_RENDERER_V3 | JOB_EMF | JOB_WAIT_PRINTED:
      return m_env.renderer != nullptr && m_env.renderer->IsLoaded() &&
             m_env.renderer->QVEMFGetDLLVersion() >= 3;
    default:
      return FALSE;
  }
}

void CProto::FillJobInfo() {
  std::unique_lock<std::recursive_mutex> lock;
  if (m_env.configLock) lock = std::unique_lock(*m_env.configLock);
  std::string printer;
  if (m_nPrinterID < 0 || m_env.printers == nullptr ||
      !m_env.printers->GetPrinterName(m_nPrinterID, printer)) {
    printer = m_env.config ? m_env.config->GetCurrentPrinterName() : std::string();
  }
  m_wstrPrinter = platform::Utf8ToUtf16(printer);
  if (m_wstrPrinter.size() > 255) m_wstrPrinter.resize(255);
  m_wstrDocument = platform::Utf8ToUtf16(m_strDocument);
  m_wstrUser = platform::Utf8ToUtf16(m_strUser);
  m_JobInfo = {};
  m_JobInfo.dwSize = sizeof(QVEMFJobInfo);
  m_JobInfo.pwcsPrinterName = m_wstrPrinter.c_str();
  m_JobInfo.pwcsDocumentName = m_wstrDocument.c_str();
  m_JobInfo.pwcsUserName = m_bHasUser ? m_wstrUser.c_str() : nullptr;
  m_JobInfo.hNotifyWindow = m_env.mainWindow;
  m_JobInfo.pDevMode = nullptr;
}

// ---- packets ----

void CProto::CMD_Send_Data_Compr(const BYTE* data, UINT length) {
  m_bIdle = FALSE;
  UINT pos = 0;
  if (m_nState == WAITPACKETHEADER) {
    const UINT take = std::min(PACKET_HEADER_SIZE - m_nPacketHeaderCount, length);
    memcpy(m_packetHeader + m_nPacketHeaderCount, data, take);
    m_nPacketHeaderCount += take;
    pos = take;
    if (m_nPacketHeaderCount < PACKET_HEADER_SIZE) {
      return;
    }
    m_wSequenceNumber = GetLe16(m_packetHeader);
    m_dwCompressedSize = GetLe32(m_packetHeader + 2);
    m_dwOriginalSize = GetLe32(m_packetHeader + 6);
    m_nState = GETDATA;
    m_dwCompressedCount = 0;
    PROTO_LOG(LOG_INFO,
              "CMD_Send_Data_Compr: PacketHeader >> OrignalPacketSize(%lu) >> "
              "CompressedPacketSize(%lu) >> SequenceNumber(%u)",
              static_cast<unsigned long>(m_dwOriginalSize),
              static_cast<unsigned long>(m_dwCompressedSize),
              static_cast<unsigned>(m_wSequenceNumber));
    if (m_dwCompressedSize > MAX_PACKET_SIZE || m_dwOriginalSize > MAX_PACKET_SIZE) {
      PROTO_LOG(LOG_ERROR, "CMD_Send_Data_Compr: Can't allocate memory for memory file");
      FailJob(nullptr);
      return;
    }
    m_compressed.resize(m_dwCompressedSize);
  } else if (m_nState != GETDATA) {
    PROTO_LOG(LOG_ERROR, "unknown state (%d) in CMD_Send_Data_Compr", m_nState);
    m_nState = CMDERR;
    return;
  }
  const UINT available = length - pos;
  if (available > m_dwCompressedSize - m_dwCompressedCount) {
    PROTO_LOG(LOG_ERROR, "CMD_Send_Data_Compr (GETDATA): packet extra bytes received");
    FailJob(nullptr);
    return;
  }
  if (available > 0) {
    memcpy(m_compressed.data() + m_dwCompressedCount, data + pos, available);
    m_dwCompressedCount += available;
  }
  if (m_dwCompressedCount == m_dwCompressedSize) {
    PROTO_LOG(LOG_INFO, "packet complete");
    ProcessPacket();
  }
}

void CProto::FailJob(const char* message) {
  if (message != nullptr) {
    PROTO_LOG(LOG_ERROR, "%s", message);
  }
  SendAck(ACK_FAILED);
  m_nState = CMDERR;
  m_bJobFailed = TRUE;
  // Nothing of a job that broke off reaches a printer.
  CloseRendererJob();
  AbortOutput();
}

void CProto::ProcessPacket() {
  const BOOL last = m_wSequenceNumber == 0;
  const BOOL emf = m_bHasJobHeader && (GetJobFlags() & JOB_EMF);
  if (m_bJobFailed) {
    // A failure has been answered for this job: the rest of its stream goes nowhere.
    FailJob("CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream");
    return;
  }
  if (m_bFirstPacket) {
    if (!emf) {
      const BOOL named = m_bHasJobHeader;
      const int type = m_bHasJobHeader && (GetJobFlags() & JOB_PS_FILE) ? 3 : 0;
      if (!m_pPrinterObj ||
          m_pPrinterObj->OpenPrintStream(m_nPrinterID,
                                         named && m_bHasUser ? m_strUser.c_str() : nullptr,
                                         named ? m_strDocument.c_str() : nullptr, type) != 0) {
        FailJob("CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream()");
        return;
      }
      m_bPrintStreamOpen = TRUE;
    } else if (m_nPrinterID >= 0) {
      std::string name;
      if (m_env.printers == nullptr || !m_env.printers->GetPrinterName(m_nPrinterID, name)) {
        FailJob("CMD_Send_Data_Compr GETDATA: Invalid printer id specified!");
        return;
      }
    }
  }

  m_decompressed.resize(m_dwOriginalSize);
  uLongf size = m_dwOriginalSize;
  BYTE empty = 0;
  const int rc = uncompress(m_dwOriginalSize ? m_decompressed.data() : &empty, &size,
                            m_compressed.data(), m_dwCompressedSize);
  PROTO_LOG(LOG_INFO, "%s", UncompressText(rc));
  if (rc != Z_OK || size != m_dwOriginalSize) {
    FailJob("CMD_Send_Data_Compr (GETDATA): uncompress failed");
    return;
  }

  // The user stopped the job in the renderer: nothing more of it is written.
  if (m_bUserAbort) {
    PROTO_LOG(LOG_WARNING, "CMD_Send_Data_Compr: User Abort in QVView with StopPrint");
    m_bUserAbort = FALSE;
    SendAck(ACK_USER_ABORT);
    m_nState = CMDERR;
    m_bJobFailed = TRUE;
    if (m_hRendererJob != 0 && m_pRenderer != nullptr && m_bEndOfDataWritten &&
        m_nAbortCode == 1 && (GetJobFlags() & JOB_WAIT_PRINTED)) {
      m_pRenderer->QVEMFCloseView(m_hRendererJob);
    }
    CloseRendererJob();
    AbortOutput();
    return;
  }

  BOOL written = TRUE;
  if (!emf) {
    written = m_pPrinterObj->WritePrintStream(m_decompressed.data(), m_dwOriginalSize, last,
                                              m_bFirstPacket) == 0;
  } else if (m_bFirstPacket) {
    m_nEmfStage = 0;
    m_dwEmfCount = 0;
    m_pRenderer = m_env.renderer && m_env.renderer->IsLoaded() ? m_env.renderer : nullptr;
    if (m_dwOriginalSize > 5) {
      PROTO_LOG(LOG_INFO, "Using EMF-QVView...");
      written = ProcessPrintStream(m_decompressed.data() + 5, m_dwOriginalSize - 5);
    }
  } else {
    written = ProcessPrintStream(m_decompressed.data(), m_dwOriginalSize);
  }

  if (!written) {
    FailJob("CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream");
    return;
  }
  m_bFirstPacket = FALSE;
  if (last) {
    if (!emf) {
      m_pPrinterObj->ClosePrintStream();
      m_bPrintStreamOpen = FALSE;
    } else if (!m_bRendererWaiting && (GetJobFlags() & JOB_WAIT_PRINTED) && m_hRendererJob != 0) {
      CloseRendererJob();
    }
    m_nState = GOTDATA;
    if (!m_bRendererWaiting) {
      SendAck(ACK_OK);
      if (m_bClosePending) {
        OnConnClose();
      }
    }
  } else {
    if (!m_bRendererWaiting) {
      SendAck(ACK_OK);
    }
    m_nPacketHeaderCount = 0;
    m_nState = WAITPACKETHEADER;
  }
}

// ---- EMF print stream ----

BOOL CProto::ProcessPrintStream(const BYTE* data, UINT length) {
  if (length == 0) {
    if (m_wSequenceNumber == 0 && m_dwOriginalSize == 0) {
      PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async, Process}");
      const BOOL ok = m_hRendererJob == 0 || EndOfDataWrite();
      PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async, Process} finished");
      m_nEmfStage = 4;
      return ok;
    }
    return TRUE;
  }
  UINT pos = 0;
  while (pos < length) {
    switch (m_nEmfStage) {
      case 0: {
        if (m_dwEmfCount == 0) {
          if (data[pos] == EMF_REC_DATA) {
            m_nEmfStage = 2;  // the id byte itself is the renderer's first byte
            continue;
          }
          m_byEmfId = data[pos];
        }
        const UINT take = std::min<UINT>(5 - m_dwEmfCount, length - pos);
        memcpy(m_emfHeader + m_dwEmfCount, data + pos, take);
        m_dwEmfCount += take;
        pos += take;
        if (m_dwEmfCount < 5) {
          break;
        }
        m_dwEmfLength = GetLe32(m_emfHeader + 1);
        if (m_byEmfId >= EMF_REC_FIRST_REFUSED) {
          PROTO_LOG(LOG_ERROR, "ProcessPrintStream: ID over 128");
          return FALSE;
        }
        if (m_dwEmfLength < 5 || m_dwEmfLength > MAX_EMF_RECORD_SIZE ||
            (m_byEmfId == EMF_REC_DEVMODE && m_dwEmfLength > MAX_DEVMODE_RECORD_SIZE)) {
          PROTO_LOG(LOG_ERROR, "ProcessPrintStream: invalid record length %lu",
                    static_cast<unsigned long>(m_dwEmfLength));
          return FALSE;
        }
        if (m_byEmfId == EMF_REC_DEVMODE) {
          // A later DEVMODE replaces an earlier one.
          m_JobInfo.pDevMode = nullptr;
          m_devMode.assign(m_dwEmfLength - 5, 0);
          m_nEmfStage = 1;
        } else {
          m_nEmfStage = 3;
        }
        if (m_dwEmfLength == 5) {
          m_nEmfStage = 0;
          m_dwEmfCount = 0;
        }
        break;
      }
      case 1:
      case 3: {
        const UINT take = std::min<UINT>(length - pos, m_dwEmfLength - m_dwEmfCount);
        if (m_nEmfStage == 1) {
          memcpy(m_devMode.data() + (m_dwEmfCount - 5), data + pos, take);
        }
        m_dwEmfCount += take;
        pos += take;
        if (m_dwEmfCount == m_dwEmfLength) {
          if (m_nEmfStage == 1) {
            // The renderer reads dmSize + dmDriverExtra bytes: a record that does not hold them
            // is not handed on.
            if (DevModeHoldsItself(m_devMode)) {
              m_JobInfo.pDevMode = m_devMode.data();
            } else {
              PROTO_LOG(LOG_WARNING,
                        "ProcessPrintStream: DEVMODE record shorter than its DEVMODE, ignored");
              m_devMode.clear();
            }
          }
          m_nEmfStage = 0;
          m_dwEmfCount = 0;
        }
        break;
      }
      case 2: {
        if (m_hRendererJob == 0) {
          OpenRendererJob();
        }
        BOOL ok = m_hRendererJob != 0 && RendererWrite(data + pos, length - pos);
        if (!ok) {
          const int e = m_pRenderer && m_pRenderer->QVEMFGetLastError
                            ? m_pRenderer->QVEMFGetLastError()
                            : 0;
          if (e != 0) {
            PROTO_LOG(LOG_ERROR, "Writing data to the QVView failed with error %i.", -e);
          }
          if (m_hRendererJob != 0) {
            PROTO_LOG(LOG_INFO, "QVEMFCloseJob");
          }
          CloseRendererJob();
          m_nEmfStage = 4;
          return FALSE;
        }
        if (m_wSequenceNumber == 0) {
          ok = EndOfDataWrite();
        }
        return ok;
      }
      default:
        PROTO_LOG(LOG_ERROR, "ProcessPrintStream: unexpected state");
        return FALSE;
    }
  }
  return TRUE;
}

void CProto::OpenRendererJob() {
  WORD flags = GetJobFlags();
  flags |= JOB_WAIT_PRINTED;
  if (m_jobHeader.size() >= 4) {
    PutLe16(m_jobHeader.data() + 2, flags);
  }
  std::uint32_t mode = RENDERER_OPEN_MODE;
  if (m_devMode.size() >= kDmDriverExtraOffset + 2) {
    const size_t dmSize = GetLe16(m_devMode.data() + kDmSizeOffset);
    const size_t dmExtra = GetLe16(m_devMode.data() + kDmDriverExtraOffset);
    // The trailer is read only inside the record.
    if (dmExtra >= 8 && dmSize + dmExtra <= m_devMode.size()) {
      const BYTE* trailer = m_devMode.data() + dmSize + dmExtra - 8;
      if (memcmp(trailer, "QVPD", 4) == 0) {
        const DWORD trailerFlags = GetLe32(trailer + 4);
        if (trailerFlags & 0x08) mode += RENDERER_OPEN_MODE_BIT3;
        if (trailerFlags & 0x10) mode += RENDERER_OPEN_MODE_BIT4;
      }
    }
  }
  m_bEndOfDataWritten = FALSE;
  m_hRendererJob = m_pRenderer ? m_pRenderer->QVEMFOpenJob(mode, &m_JobInfo) : 0;
  // The renderer's notifications of the job find this engine.
  if (m_hRendererJob != 0 && m_env.events) m_env.events->AddRendererJob(m_hRendererJob, m_handle);
}

BOOL CProto::RendererWrite(const BYTE* data, UINT length) {
  m_bRendererWaiting = FALSE;
  if (m_pRenderer == nullptr || m_hRendererJob == 0) {
    return FALSE;
  }
  if (m_pRenderer->QVEMFWriteDataAsync) {
    if (m_pRenderer->QVEMFWriteDataAsync(m_hRendererJob, data, length) == 0) {
      return FALSE;
    }
    m_bRendererWaiting = TRUE;
    ++m_nAsyncCalls;
    m_dRendererTime = NowMs();
    return TRUE;
  }
  return m_pRenderer->QVEMFWriteData(m_hRendererJob, data, length) != 0;
}

BOOL CProto::EndOfDataWrite() {
  m_nEmfStage = 4;
  if (m_bEndOfDataWritten) {
    return TRUE;
  }
  m_bEndOfDataWritten = TRUE;
  return RendererWrite(nullptr, 0);
}

void CProto::CloseRendererJob() {
  if (m_hRendererJob != 0 && m_pRenderer != nullptr) {
    m_pRenderer->QVEMFCloseJob(m_hRendererJob);
  }
  if (m_hRendererJob != 0 && m_env.events) m_env.events->RemoveRendererJob(m_hRendererJob, this);
  m_hRendererJob = 0;
  m_bRendererWaiting = FALSE;
  m_nAsyncCalls = 0;
}

int CProto::RendererError() const {
  if (m_pRenderer == nullptr) {
    return 0;
  }
  if (m_pRenderer->QVEMFJobGetLastError && m_hRendererJob != 0) {
    const int e = m_pRenderer->QVEMFJobGetLastError(m_hRendererJob);
    if (e != 0) {
      return e;
    }
  }
  return m_pRenderer->QVEMFGetLastError ? m_pRenderer->QVEMFGetLastError() : 0;
}

void CProto::AbortOutput() {
  if (m_bPrintStreamOpen && m_pPrinterObj) {
    m_pPrinterObj->AbortPrintStream();
  }
  m_bPrintStreamOpen = FALSE;
}

// ---- renderer notifications and keep-alive ----

void CProto::OnRendererNotification(UINT code) {
  if (!m_bRendererWaiting) {
    return;
  }
  PROTO_LOG(LOG_INFO, "Got asynchronous QVView notification %u.", code);
  if ((code == RENDERER_NOTIFY_WRITE_DONE || code == RENDERER_NOTIFY_WRITE_FAILED) &&
      m_nAsyncCalls > 0) {
    --m_nAsyncCalls;
  }
  const BOOL waitPrinted = (GetJobFlags() & JOB_WAIT_PRINTED) != 0;
  switch (code) {
    case RENDERER_NOTIFY_WRITE_DONE:
      if (m_hRendererJob == 0) {
        return;
      }
      m_bRendererWaiting = FALSE;
      if (m_wSequenceNumber != 0) {
        m_dRendererTime = 0;
        SendAck(ACK_OK);
      } else if (m_nEmfStage != 4) {
        PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async}");
        const BOOL ok = EndOfDataWrite();
        PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async} finished");
        if (!ok) {
          PROTO_LOG(LOG_ERROR, "Asynchronous QVView write failed with error %d.", RendererError());
          FailJob(nullptr);
          OnConnClose();
        }
      } else if (waitPrinted) {
        m_bRendererWaiting = TRUE;
      } else {
        SendAck(ACK_OK);
        if (m_bClosePending) OnConnClose();
      }
      break;
    case RENDERER_NOTIFY_WRITE_FAILED: {
      if (m_hRendererJob == 0) {
        return;
      }
      m_bRendererWaiting = FALSE;
      m_dRendererTime = 0;
      SendAck(ACK_FAILED);
      PROTO_LOG(LOG_ERROR, "Asynchronous QVView write failed with error %d.", RendererError());
      CloseRendererJob();
      // The job stays failed: none of its later packets reaches the renderer.
      m_bJobFailed = TRUE;
      if (m_bClosePending) OnConnClose();
      break;
    }
    case RENDERER_NOTIFY_PRINTED:
    case RENDERER_NOTIFY_PRINT_FAILED:
      if (m_hRendererJob == 0 || !waitPrinted) {
        return;
      }
      m_bRendererWaiting = FALSE;
      m_dRendererTime = 0;
      if (code == RENDERER_NOTIFY_PRINTED) {
        SendAck(ACK_OK);
      } else {
        SendAck(ACK_FAILED);
        PROTO_LOG(LOG_ERROR, "Printing document via QVView failed with error %d.",
                  RendererError());
        m_bJobFailed = TRUE;
      }
      CloseRendererJob();
      if (m_bClosePending) OnConnClose();
      break;
    default:
      break;
  }
}

void CProto::OnRendererStopPrint(int code) {
  m_bUserAbort = TRUE;
  m_nAbortCode = code;
  if (m_hRendererJob == 0 || !m_bEndOfDataWritten || m_nAsyncCalls != 0) {
    return;
  }
  // The end-of-data write has been made once already; it is not repeated.
  if (code == RENDERER_NOTIFY_STOP && !(GetJobFlags() & JOB_WAIT_PRINTED)) {
    return;
  }
  if (code != RENDERER_NOTIFY_STOP) {
    LogMessage(LOG_INFO, "Socket", "Proto object finished stream processing -> close qvview job");
  }
  const BOOL printoutAwaited = m_bRendererWaiting;
  CloseRendererJob();
  if (printoutAwaited) {
    // No printed notification can come for a closed job: the server gets its answer now.
    m_bUserAbort = FALSE;
    m_bJobFailed = TRUE;
    SendAck(ACK_USER_ABORT);
    m_nState = CMDERR;
    OnConnClose();
  }
}

void CProto::OnKeepAliveTick() {
  if (!m_bRendererWaiting) {
    return;
  }
  const double now = NowMs();
  if (now - m_dRendererTime < kKeepAliveMs) {
    return;
  }
  if (m_hRendererJob != 0 && m_pRenderer && m_pRenderer->QVEMFIsJobActive &&
      m_pRenderer->QVEMFIsJobActive(m_hRendererJob) == 0) {
    PROTO_LOG(LOG_ERROR, "QVView job has become inactive -> cancel printjob.");
    m_bRendererWaiting = FALSE;
    m_dRendererTime = now;
    const BYTE failed = ACK_FAILED;
    SendToPeer(&failed, 1);
    CloseRendererJob();
    m_bJobFailed = TRUE;
    if (m_bClosePending) OnConnClose();
    return;
  }
  PROTO_LOG(LOG_INFO, "Sending packet temp reject ...");
  m_dRendererTime = now;
  const BYTE reject = ACK_TEMP_REJECT;
  SendToPeer(&reject, 1);
}

// ---- command 1: the spool file ----

BOOL CProto::CreateSpoolFile() {
  std::string dir = m_env.tempDirectory;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = dir + "qvnXXXXXX";
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
      m_strSpoolName = name;
      m_hSpoolFile = fd;
      m_bSpoolOpen = TRUE;
      return TRUE;
    }
  }
  LogMessage(LOG_ERROR, "Proto", "Cannot open temp file");
  m_bSpoolOpen = FALSE;
  return FALSE;
}

void CProto::ReceiveSpoolData(const BYTE* data, UINT length) {
  UINT done = 0;
  while (done < length) {
    const ssize_t n = write(m_hSpoolFile, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_nState = CMDERR;
      PROTO_LOG(LOG_ERROR, "File exception in State GETFILE");
      return;
    }
    done += static_cast<UINT>(n);
  }
  m_dwReceived += length;
  if (m_dwReceived == m_dwAnnounced) {
    m_nState = GOTFILE;
    SendAck(ACK_OK);
    if (m_bClosePending) OnConnClose();
  }
}

void CProto::CloseSpoolFile() {
  if (m_hSpoolFile >= 0) {
    close(m_hSpoolFile);
  }
  m_hSpoolFile = -1;
  m_bSpoolOpen = FALSE;
}

void CProto::DeleteSpoolFile() {
  if (!m_strSpoolName.empty()) {
    if (unlink(m_strSpoolName.c_str()) != 0 && errno != ENOENT) {
      PROTO_LOG(LOG_ERROR, "Cant't delete file: %s", m_strSpoolName.c_str());
      if (m_env.keepTempFile) m_env.keepTempFile(m_strSpoolName);
    }
    m_strSpoolName.clear();
  }
}
