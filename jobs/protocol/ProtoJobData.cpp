// The job data path of the protocol engine: job header, packets, the EMF print stream, the
// renderer, the keep-alive and the spool file of command 1.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/modules/ClientBuild.h"
#include "foundation/text/StringTable.h"
#include "jobs/output/PrintSystemReads.h"
#include "jobs/output/SpoolZip.h"
#include "jobs/output/UserImpersonation.h"
#include "jobs/protocol/DataComm.h"
#include "jobs/protocol/JobMemoryBudget.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/protocol/Proto.h"
#include "jobs/replies/MessageBoxThread.h"
#include "jobs/protocol/ProtoLog.h"
#include "jobs/renderer/QVViewHandler.h"
#include "platform/loop/MessageLoop.h"
#include "platform/system/ProcessInfo.h"
#include "platform/text/TextConv.h"

namespace {

constexpr double kKeepAliveMs = 60000.0;
// "ConnIdleTimeout" when there is no configuration to ask.
constexpr DWORD kDefaultProgressSeconds = 60;

}  // namespace

double CProto::NowMs() const {
  return m_env.nowMs ? m_env.nowMs() : static_cast<double>(platform::GetTickCount64());
}

// ---- job header ----

void CProto::ExtractJobHeader(const BYTE* data, UINT length) {
  PROTO_LOG(LOG_INFO, "extracting JOBHEADER (%d)", static_cast<int>(length));
  UINT pos = 0;
  if (m_jobHeaderBytes.GetTarget() == 2) {
    pos = static_cast<UINT>(m_jobHeaderBytes.Append(data, length));
    if (!m_jobHeaderBytes.IsComplete()) {
      return;
    }
    const WORD size = GetLe16(m_jobHeaderBytes.GetData());
    // A header too short for its fixed fields is refused before anything is read from it.
    if (size < JOBINFO_V1_MIN_SIZE) {
      PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received illegal header, len=%d",
                static_cast<int>(size));
      RefuseJobHeader();
      return;
    }
    m_jobHeaderBytes.Expect(size);
    PROTO_LOG(LOG_INFO, "len: %d", static_cast<int>(size));
  }
  if (pos < length) {
    pos += static_cast<UINT>(m_jobHeaderBytes.Append(data + pos, length - pos));
    if (pos < length) {
      PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received (%d) extra Bytes",
                static_cast<int>(length - pos));
      RefuseJobHeader();
      return;
    }
  }
  if (!m_jobHeaderBytes.IsComplete()) {
    return;
  }
  m_jobHeader = ParseJobHeader(m_jobHeaderBytes.GetData(), m_jobHeaderBytes.GetCount());
  if (!m_jobHeader.valid) {
    PROTO_LOG(LOG_ERROR, "OnReceive: WAITJOBHEADER received illegal header, len=%d",
              static_cast<int>(m_jobHeader.size));
    RefuseJobHeader();
    return;
  }
  for (const CJobHeaderNote& note : m_jobHeader.notes) {
    LogJobHeaderNote(note);
  }
  m_wJobFlags = m_jobHeader.flags;
  if (!CheckJobFlags()) {
    PROTO_LOG(LOG_ERROR, "OnReceive: unknown CMD_SEND_PRINT_DATA_COMPREX flags received (%d)",
              static_cast<int>(GetJobFlags()));
    RefuseJobHeader();
    return;
  }
  m_bHasJobHeader = TRUE;
  if (FillJobInfo()) {
    AcceptJobHeader();
  }
}

void CProto::AcceptJobHeader() {
  m_dwCommand = CMD_SEND_PRINT_DATA_COMPR;
  StartPackets();
  SendAck(ACK_OK);
}

void CProto::RefuseJobHeader() {
  SendAck(ACK_REJECTED);
  m_nState = CMDERR;
  ReportJob("failed");
}

void CProto::LogJobHeaderNote(const CJobHeaderNote& note) const {
  const int size = m_jobHeader.size;
  const int offset = note.offset;
  switch (note.kind) {
    case CJobHeaderNote::kAnsiUserUnreadable:
      PROTO_LOG(LOG_ERROR,
                "Error converting to m_JobInfo.pwcsUserName (Error: %d, converted characters: %d)",
                static_cast<int>(ERROR_INVALID_DATA), 0);
      break;
    case CJobHeaderNote::kAnsiDocumentUnreadable:
      PROTO_LOG(LOG_ERROR,
                "Error converting to m_JobInfo.pwcsDocumentName (Error: %d, converted characters: "
                "%d)",
                static_cast<int>(ERROR_INVALID_DATA), 0);
      break;
    case CJobHeaderNote::kUtf8Beyond:
      LogMessage(LOG_ERROR, "Proto",
                 note.user ? "Wrong JOBINFO_V2! UTF8-user name is beyond struct (struct size: %d, "
                             "user pos: %d"
                           : "Wrong JOBINFO_V2! UTF8-document name is beyond struct (struct size: "
                             "%d, doc pos: %d",
                 size, offset);
      break;
    case CJobHeaderNote::kUtf8Exceeds:
      LogMessage(LOG_ERROR, "Proto",
                 note.user ? "Wrong JOBINFO_V2! UTF8-user name exceeds struct (struct size: %d, "
                             "doc pos: %d, doc len: %d"
                           : "Wrong JOBINFO_V2! UTF8-document name exceeds struct (struct size: "
                             "%d, doc pos: %d, doc len: %d",
                 size, offset, size - offset);
      break;
    case CJobHeaderNote::kUtf8Empty:
      LogMessage(LOG_ERROR, "Proto", "MakeWCHARFromUTF8 (1) failed with %d. Input string: %s",
                 static_cast<int>(ERROR_INVALID_PARAMETER), "");
      break;
    case CJobHeaderNote::kUtf8Invalid:
      LogMessage(LOG_ERROR, "Proto", "MakeWCHARFromUTF8 (1) failed with %d. Input string: %s",
                 static_cast<int>(ERROR_INVALID_DATA), note.text.c_str());
      break;
  }
}

BOOL CProto::CheckJobFlags() {
  WORD flags = GetJobFlags();
  if (!(flags & JOB_EMF) && (flags & JOB_WAIT_PRINTED)) {
    flags = static_cast<WORD>((flags & ~0x0F) | ((flags >> 2) & 0x03));
    m_wJobFlags = flags;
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

BOOL CProto::FillJobInfo() {
  // No lock is held here: the current printer may be the print system's default printer, which
  // is asked for.
  std::string printer;
  if (m_nPrinterID >= 0 && m_env.printers != nullptr && m_env.printers->GetPrinterName(m_nPrinterID, printer)) {
    SetJobInfo(printer);
    return TRUE;
  }
  IClientSettings* const config = m_env.config;
  if (config != nullptr && m_env.printSystemReads != nullptr && m_pLoop != nullptr) {
    // A print system that is slow to answer holds up this job only, never the loop's other
    // connections.
    const std::weak_ptr<CProto> handle = m_handle;
    platform::MessageLoop* const loop = m_pLoop;
    const BOOL queued = m_env.printSystemReads->Queue(
        [config, handle](bool inTime) -> std::function<void()> {
          std::string name = inTime ? config->GetCurrentPrinterName() : std::string();
          return [handle, name = std::move(name)]() {
            if (std::shared_ptr<CProto> engine = handle.lock()) engine->OnJobPrinterName(name);
          };
        },
        [loop](std::function<void()> task) { loop->PostTask(std::move(task)); });
    if (queued) {
      m_bPrinterNameWait = TRUE;
      UpdateReceivePause();
      return FALSE;
    }
  }
  SetJobInfo(config ? config->GetCurrentPrinterName() : std::string());
  return TRUE;
}

void CProto::OnJobPrinterName(const std::string& printer) {
  if (!m_bPrinterNameWait) {
    return;
  }
  m_bPrinterNameWait = FALSE;
  UpdateReceivePause();
  // The connection ended, or the header was refused, meanwhile.
  if (m_bFinished || m_nState != WAITJOBHEADER) {
    return;
  }
  const int before = m_nState;
  SetJobInfo(printer);
  AcceptJobHeader();
  EndIfFailed(before);
}

void CProto::SetJobInfo(const std::string& printer) {
  m_wstrPrinter = platform::Utf8ToUtf16(printer);
  if (m_wstrPrinter.size() > 255) m_wstrPrinter.resize(255);
  m_wstrDocument = platform::Utf8ToUtf16(m_jobHeader.document);
  m_wstrUser = platform::Utf8ToUtf16(m_jobHeader.user);
  m_JobInfo = {};
  m_JobInfo.dwSize = sizeof(QVEMFJobInfo);
  m_JobInfo.pwcsPrinterName = m_wstrPrinter.c_str();
  m_JobInfo.pwcsDocumentName = m_wstrDocument.c_str();
  m_JobInfo.pwcsUserName = m_jobHeader.hasUser ? m_wstrUser.c_str() : nullptr;
  m_JobInfo.hNotifyWindow = m_env.mainWindow;
  m_JobInfo.pReserved[0] = reinterpret_cast<const void*>(&QvPostMessage);
  m_JobInfo.pDevMode = nullptr;
}

// ---- packets ----

void CProto::StartJobReport() {
  m_jobReport.Start(GetPeerAddress(), m_nPrinterID);
  m_outputTarget = PrintJobTarget{};
  m_outputTarget.printerId = m_nPrinterID;
}

void CProto::StartPackets() {
  m_nState = WAITPACKETHEADER;
  m_bFirstPacket = TRUE;
  m_packet.Start();
  RestartProgress();
}

void CProto::CMD_Send_Data_Compr(const BYTE* data, UINT length) {
  m_bIdle = FALSE;
  m_nProgressBytes += length;
  UINT pos = 0;
  if (m_nState == WAITPACKETHEADER) {
    pos = static_cast<UINT>(m_packet.AddHeader(data, length));
    if (!m_packet.HasHeader() || !AcceptPacketHeader()) {
      return;
    }
  } else if (m_nState != GETDATA) {
    PROTO_LOG(LOG_ERROR, "unknown state (%d) in CMD_Send_Data_Compr", m_nState);
    m_nState = CMDERR;
    return;
  }
  AddPacketData(data + pos, length - pos, FALSE);
}

BOOL CProto::AcceptPacketHeader() {
  const CPacketHeader& header = m_packet.GetHeader();
  m_nState = GETDATA;
  PROTO_LOG(LOG_INFO,
            "CMD_Send_Data_Compr: PacketHeader >> OrignalPacketSize(%lu) >> "
            "CompressedPacketSize(%lu) >> SequenceNumber(%u)",
            static_cast<unsigned long>(header.originalSize),
            static_cast<unsigned long>(header.compressedSize),
            static_cast<unsigned>(header.sequence));
  if (!m_packet.IsWithinBounds()) {
    PROTO_LOG(LOG_ERROR, "CMD_Send_Data_Compr: Can't allocate memory for memory file");
    FailJob(nullptr);
    return FALSE;
  }
  return FitsJobMemory(m_packet.GetMemoryNeed());
}

BOOL CProto::FitsPacket(std::size_t incoming) {
  // The server sends a packet's data and waits for its answer: what a receive brings beyond them
  // is not the next packet but a fault of the peer.
  if (incoming <= m_packet.GetMissingData()) {
    return TRUE;
  }
  PROTO_LOG(LOG_ERROR, "CMD_Send_Data_Compr (GETDATA): packet extra bytes received");
  FailJob(nullptr);
  return FALSE;
}

void CProto::AddPacketData(const BYTE* data, UINT incoming, BOOL inPlace) {
  if (!FitsPacket(incoming)) {
    return;
  }
  // The data's buffer grows with what has arrived, each step reserved first. Bytes that arrive
  // while the packet waits for memory are kept as they are, and reserved once memory is free.
  // Bytes received in place are within the buffer's memory, which is reserved already.
  const BOOL reserved = !m_bMemoryWait && ReservePacketMemory(m_packet.GetMemoryAfter(incoming));
  if (m_nState == CMDERR) {
    return;
  }
  if (inPlace) {
    m_packet.CommitData(incoming);
  } else {
    m_packet.AddData(data, incoming, reserved ? FALSE : TRUE);
  }
  if (m_packet.IsComplete() && !m_bMemoryWait) {
    CompletePacket();
  }
}

BOOL CProto::GetReceiveRooms(CPacketReader::Room& header, CPacketReader::Room& data) {
  // Plain job data only, and not while the packet waits for memory (what arrives then is kept
  // as it is); encrypted records are decrypted first.
  header = data = CPacketReader::Room{};
  if ((m_pTls && m_pTls->IsReady()) || m_dwCommand != CMD_SEND_PRINT_DATA_COMPR || m_bMemoryWait ||
      (m_nState != WAITPACKETHEADER && m_nState != GETDATA)) {
    return FALSE;
  }
  m_packet.GetRoom(header, data);
  return TRUE;
}

void CProto::ReceivePacketInPlace(std::size_t placed, const BYTE* rest, std::size_t restLength) {
  // The read filled the rooms in order: the header's room before any byte went to the data's.
  CPacketReader::Room header, data;
  GetReceiveRooms(header, data);
  const std::size_t inHeader = std::min(placed, header.size);
  const std::size_t inData = placed - inHeader;
  m_bIdle = FALSE;
  m_nProgressBytes += placed + restLength;
  if (m_nState == WAITPACKETHEADER) {
    m_packet.CommitHeader(inHeader);
    if (!m_packet.HasHeader() || !AcceptPacketHeader()) {
      // A header still incomplete filled no more of the read; behind one that was refused the
      // job has failed and its buffers are gone.
      return;
    }
  }
  // What the read brought behind the header, in the data's room and beyond it, is all of this
  // receive: beyond the packet's data it ends the job before the packet is processed.
  if (m_nState != GETDATA || !FitsPacket(inData + restLength)) {
    return;
  }
  AddPacketData(data.data, static_cast<UINT>(inData), TRUE);
  if (restLength > 0 && m_nState == GETDATA) {
    AddPacketData(rest, static_cast<UINT>(restLength), FALSE);
  }
}

void CProto::CompletePacket() {
  PROTO_LOG(LOG_INFO, "packet complete");
  ProcessPacket();
  // An asynchronous write still reads the block; its notification gives it back. A block with
  // the document's worker is given back when the worker reports.
  if (m_nAsyncCalls == 0 && !m_bOutputBusy && !m_bSlotWait && !m_bMemoryWait) {
    ReleasePacketMemory();
  }
}

BOOL CProto::FitsJobMemory(std::size_t need) {
  const CJobMemoryBudget* budget = m_env.memoryBudget;
  if (budget == nullptr || need <= budget->GetLimit()) {
    return TRUE;
  }
  PROTO_LOG(LOG_ERROR, "Packet of %lu bytes exceeds the job memory bound of %lu bytes",
            static_cast<unsigned long>(need), static_cast<unsigned long>(budget->GetLimit()));
  FailJob(nullptr);
  return FALSE;
}

BOOL CProto::ReservePacketMemory(std::size_t need) {
  CJobMemoryBudget* budget = m_env.memoryBudget;
  if (budget == nullptr || need <= m_nReservedMemory) {
    return TRUE;
  }
  // Blocks the pool keeps that do not serve this packet give their shares back first.
  if (budget->TryReserve(need - m_nReservedMemory) ||
      (m_blocks.DropKept() > 0 && budget->TryReserve(need - m_nReservedMemory))) {
    m_nReservedMemory = need;
    return TRUE;
  }
  if (!FitsJobMemory(need)) {
    return FALSE;
  }
  PROTO_LOG(LOG_WARNING,
            "Job memory bound of %lu bytes reached (%lu held): the packet waits for %lu bytes more",
            static_cast<unsigned long>(budget->GetLimit()),
            static_cast<unsigned long>(budget->GetHeld()),
            static_cast<unsigned long>(need - m_nReservedMemory));
  m_nMemoryWanted = need;
  m_dMemoryWaitTime = NowMs();
  SetMemoryWait(TRUE);
  UpdateReceivePause();
  WatchDocument();
  return FALSE;
}

void CProto::SetMemoryWait(BOOL wait) {
  if (wait == m_bMemoryWait) {
    return;
  }
  m_bMemoryWait = wait;
  CJobMemoryBudget* budget = m_env.memoryBudget;
  if (budget == nullptr) {
    return;
  }
  if (wait) {
    m_nWaitingMemory = m_nReservedMemory;
    budget->AddWaiting(m_nWaitingMemory);
  } else {
    budget->RemoveWaiting(m_nWaitingMemory);
    m_nWaitingMemory = 0;
  }
}

void CProto::TrimPacketMemory() {
  const std::size_t held = m_packet.GetMemoryHeld();
  if (m_nReservedMemory > held && m_env.memoryBudget != nullptr) {
    m_env.memoryBudget->Release(m_nReservedMemory - held);
    m_nReservedMemory = held;
  }
}

void CProto::SendStillWorking(double& since) {
  const double now = NowMs();
  if (now - since < kKeepAliveMs) {
    return;
  }
  PROTO_LOG(LOG_INFO, "Sending packet temp reject ...");
  since = now;
  const BYTE reject = ACK_TEMP_REJECT;
  SendToPeer(&reject, 1);
}

void CProto::RetryPacketMemory() {
  // What arrived during the wait is held already: it is reserved with the step waited for.
  const std::size_t need = std::max(m_nMemoryWanted, m_packet.GetMemoryHeld());
  if (need > m_nReservedMemory && !m_env.memoryBudget->TryReserve(need - m_nReservedMemory)) {
    if (m_nReservedMemory != 0 && m_env.memoryBudget->IsHeldOnlyByWaiting()) {
      // Jobs that each hold part of a packet wait for one another's memory, and nothing else
      // holds any that could come free: this one gives its memory up, so that the others go on.
      const int before = m_nState;
      PROTO_LOG(LOG_WARNING,
                "Job memory bound of %lu bytes reached by jobs that all wait for more: the job holding %lu bytes "
                "of it is cancelled",
                static_cast<unsigned long>(m_env.memoryBudget->GetLimit()),
                static_cast<unsigned long>(m_nReservedMemory));
      FailJob(nullptr);
      EndIfFailed(before);
      return;
    }
    // The server hears that the packet is still being worked on, as for a busy renderer.
    SendStillWorking(m_dMemoryWaitTime);
    return;
  }
  PROTO_LOG(LOG_INFO, "Job memory available: the packet goes on with %lu bytes",
            static_cast<unsigned long>(need));
  m_nReservedMemory = std::max(need, m_nReservedMemory);
  SetMemoryWait(FALSE);
  UpdateReceivePause();
  if (m_packet.IsComplete()) {
    CompletePacket();
  }
}

BOOL CProto::IsReceivePaused() const {
  return m_bMemoryWait || m_bOutputBusy || m_bSlotWait || m_bPrinterNameWait ? TRUE : FALSE;
}

void CProto::UpdateReceivePause() {
  // Whenever the engine starts or stops keeping the peer waiting, the peer's progress is
  // measured afresh.
  RestartProgress();
  const BOOL paused = IsReceivePaused();
  if (m_pPeer != nullptr) {
    m_pPeer->PauseReceive(paused);
  }
  // Records held in the TLS layer are taken from the loop: the socket may have nothing more to
  // read that would bring them on.
  if (!paused && m_bTlsInputHeld && !m_bHeldRecordsPosted && m_pLoop != nullptr) {
    const std::weak_ptr<CProto> handle = m_handle;
    m_bHeldRecordsPosted = TRUE;
    m_pLoop->PostTask([handle]() {
      if (std::shared_ptr<CProto> engine = handle.lock()) engine->TakeHeldRecords();
    });
  }
}

BOOL CProto::IsLastPacketUnderWay() const {
  if (m_nState != GETDATA || m_dwCommand != CMD_SEND_PRINT_DATA_COMPR || m_bJobFailed) {
    return FALSE;
  }
  if (m_bOutputBusy) {
    return m_bLastAckOwed;
  }
  return (m_bSlotWait || m_bMemoryWait) && m_packet.IsComplete() && m_packet.GetHeader().sequence == 0 ? TRUE
                                                                                                      : FALSE;
}

BOOL CProto::IsFinishingWholeJob() const {
  return m_document && m_bLastAckOwed && IsLastPacketUnderWay() ? TRUE : FALSE;
}

void CProto::AbandonWholeJob() {
  if (!IsFinishingWholeJob()) {
    return;
  }
  PROTO_LOG(LOG_WARNING, "the print system did not take the job before the client stopped: it is thrown away "
                         "unless its last block is being given to it already");
  m_bJobFailed = TRUE;
  // The document's worker may be in the middle of the job's last block, which it finishes: the
  // worker writes the job's line, with what became of the job.
  if (m_jobReport.IsStarted()) {
    SetReportTarget();
    m_document->FinishApart(std::move(m_jobReport));
    m_jobReport = CJobReport();
  }
  AbortOutput();
  m_nState = CMDERR;
}

void CProto::ReleasePacketMemory(BOOL all) {
  // Within a job its buffers serve the next packet, and what they hold stays reserved; once the
  // job is over they go, with the blocks the pool keeps.
  if (all || (m_nState != WAITPACKETHEADER && m_nState != GETDATA)) {
    m_packet.Release();
    m_blocks.DropKept();
  }
  TrimPacketMemory();
}

void CProto::AnswerUserAbort() {
  PROTO_LOG(LOG_WARNING, "CMD_Send_Data_Compr: User Abort in QVView with StopPrint");
  m_bUserAbort = FALSE;
  SendAck(ACK_USER_ABORT);
  m_nState = CMDERR;
  m_bJobFailed = TRUE;
  ReportJob("stopped by the user");
  if (m_hRendererJob != 0 && m_pRenderer != nullptr && m_bEndOfDataWritten && m_nAbortCode == 1 &&
      (GetJobFlags() & JOB_WAIT_PRINTED)) {
    m_pRenderer->QVEMFCloseView(m_hRendererJob);
  }
  CloseRendererJob();
  AbortOutput();
}

void CProto::FailJob(const char* message) {
  if (message != nullptr) {
    PROTO_LOG(LOG_ERROR, "%s", message);
  }
  SendAck(ACK_FAILED);
  m_nState = CMDERR;
  m_bJobFailed = TRUE;
  ReportJob("failed");
  // Nothing of a job that broke off reaches a printer.
  CloseRendererJob();
  AbortOutput();
  ReleasePacketMemory();
}

void CProto::ReportJob(const char* result) {
  if (!m_jobReport.IsStarted()) {
    return;
  }
  SetReportTarget();
  m_jobReport.Finish(result);
}

void CProto::SetReportTarget() {
  if (m_bHasJobHeader && (GetJobFlags() & JOB_EMF)) {
    // The renderer prints the job on the printer its job information names.
    PrintJobTarget target;
    target.lookedUp = true;
    target.printerId = m_nPrinterID;
    target.printerName = platform::Utf16ToUtf8(m_wstrPrinter);
    m_jobReport.SetTarget(target);
    m_jobReport.SetViaRenderer();
  } else if (m_pPrinterObj) {
    m_jobReport.SetTarget(m_outputTarget);
  }
}

void CProto::ProcessPacket() {
  const BOOL last = m_packet.GetHeader().sequence == 0;
  const BOOL emf = m_bHasJobHeader && (GetJobFlags() & JOB_EMF);
  // A user stop is answered as such even when the renderer has failed a write of the stopped
  // job meanwhile; nothing more of the job is decompressed or written.
  if (m_bUserAbort) {
    AnswerUserAbort();
    return;
  }
  if (m_bJobFailed) {
    // A failure has been answered for this job: the rest of its stream goes nowhere.
    FailJob("CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream");
    return;
  }
  if (m_bFirstPacket) {
    if (!emf) {
      // The job is opened with its first block, by the document's worker.
      if (!m_document && !StartDocument()) {
        return;
      }
    } else if (m_nPrinterID >= 0) {
      std::string name;
      if (m_env.printers == nullptr || !m_env.printers->GetPrinterName(m_nPrinterID, name)) {
        FailJob("CMD_Send_Data_Compr GETDATA: Invalid printer id specified!");
        return;
      }
    }
  }

  // A block the pool kept from an earlier packet comes with its share of the memory; otherwise the
  // inflated block's memory is reserved now that its size is known.
  if (m_packet.GetBlockCapacity() < m_packet.GetBlockSize()) {
    CBlockPool::Block kept = m_blocks.TakeKept(m_packet.GetBlockSize());
    if (kept) {
      m_nReservedMemory += kept.GetCarried();
      kept.Carry(0);
      m_packet.SetBlock(std::move(kept));
      TrimPacketMemory();
    }
  }
  if (!ReservePacketMemory(m_packet.GetMemoryToInflate())) {
    return;
  }
  // The compressed data's buffer is kept for the job's next packet.
  const CPacketReader::InflateResult inflated = m_packet.Inflate();
  TrimPacketMemory();
  PROTO_LOG(LOG_INFO, "%s", inflated.text);
  if (!inflated.ok) {
    FailJob("CMD_Send_Data_Compr (GETDATA): uncompress failed");
    return;
  }
  // The job's line counts what arrived, whatever becomes of it.
  m_jobReport.AddBytes(m_packet.GetBlockSize());

  if (!emf) {
    WriteOutputBlock(last);
    return;
  }
  const BYTE* block = m_packet.GetBlock();
  const UINT blockSize = static_cast<UINT>(m_packet.GetBlockSize());
  BOOL written = TRUE;
  if (m_bFirstPacket) {
    m_emf.Start();
    m_pRenderer = m_env.renderer && m_env.renderer->IsLoaded() ? m_env.renderer : nullptr;
    if (blockSize > 5) {
      PROTO_LOG(LOG_INFO, "Using EMF-QVView...");
      written = ProcessPrintStream(block + 5, blockSize - 5);
    }
  } else {
    written = ProcessPrintStream(block, blockSize);
  }

  if (!written) {
    FailJob("CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream");
    return;
  }
  PacketWritten(last, emf);
}

void CProto::PacketWritten(BOOL last, BOOL emf) {
  m_bFirstPacket = FALSE;
  if (last) {
    if (!emf) {
      // The worker has ended the job with its last block.
      m_bPrintStreamOpen = FALSE;
      m_document.reset();
    } else if (!m_bRendererWaiting && (GetJobFlags() & JOB_WAIT_PRINTED) && m_hRendererJob != 0) {
      CloseRendererJob();
    }
    m_nState = GOTDATA;
    if (m_nAsyncCalls == 0) {
      ReleasePacketMemory();  // the job is over: its buffers go
    }
    if (!m_bRendererWaiting) {
      SendAck(ACK_OK);
      ReportJob(emf ? "handed to the renderer" : CJobReport::OutputResult(m_outputTarget).c_str());
      if (m_bClosePending) {
        OnConnClose();
      }
    }
  } else {
    if (!m_bRendererWaiting) {
      SendAck(ACK_OK);
    }
    m_nState = WAITPACKETHEADER;
    m_packet.Start();
  }
}

// ---- EMF print stream ----

BOOL CProto::ProcessPrintStream(const BYTE* data, UINT length) {
  const BOOL last = m_packet.GetHeader().sequence == 0;
  if (length == 0) {
    if (last && m_packet.GetBlockSize() == 0) {
      PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async, Process}");
      const BOOL ok = m_hRendererJob == 0 || EndOfDataWrite();
      PROTO_LOG(LOG_INFO, "Final QVEMFWriteData{Async, Process} finished");
      m_emf.SetDone();
      return ok;
    }
    return TRUE;
  }
  UINT pos = 0;
  while (pos < length) {
    switch (m_emf.GetStage()) {
      case CEmfRecordReader::kData:
        return WriteRendererData(data + pos, length - pos);
      case CEmfRecordReader::kDone:
        PROTO_LOG(LOG_ERROR, "ProcessPrintStream: unexpected state");
        return FALSE;
      default:
        break;
    }
    std::size_t used = 0;
    const CEmfRecordReader::Result result = m_emf.Read(data + pos, length - pos, used);
    pos += static_cast<UINT>(used);
    m_JobInfo.pDevMode = m_emf.GetDevMode();
    switch (result) {
      case CEmfRecordReader::kIdRefused:
        PROTO_LOG(LOG_ERROR, "ProcessPrintStream: ID over 128");
        return FALSE;
      case CEmfRecordReader::kLengthRefused:
        PROTO_LOG(LOG_ERROR, "ProcessPrintStream: invalid record length %lu",
                  static_cast<unsigned long>(m_emf.GetRecordLength()));
        return FALSE;
      case CEmfRecordReader::kDevModeIgnored:
        PROTO_LOG(LOG_WARNING,
                  "ProcessPrintStream: DEVMODE record shorter than its DEVMODE, ignored");
        break;
      default:
        break;
    }
  }
  return TRUE;
}

BOOL CProto::WriteRendererData(const BYTE* data, UINT length) {
  if (m_hRendererJob == 0) {
    OpenRendererJob();
  }
  BOOL ok = m_hRendererJob != 0 && RendererWrite(data, length);
  if (!ok) {
    const int e =
        m_pRenderer && m_pRenderer->QVEMFGetLastError ? m_pRenderer->QVEMFGetLastError() : 0;
    if (e != 0) {
      PROTO_LOG(LOG_ERROR, "Writing data to the QVView failed with error %i.", -e);
    }
    if (m_hRendererJob != 0) {
      PROTO_LOG(LOG_INFO, "QVEMFCloseJob");
    }
    CloseRendererJob();
    m_emf.SetDone();
    return FALSE;
  }
  if (m_packet.GetHeader().sequence == 0) {
    ok = EndOfDataWrite();
  }
  return ok;
}

std::uint32_t CProto::PerUserRendererMode() {
  const DWORD trailerFlags = m_emf.GetTrailerFlags();
  std::uint32_t mode = (m_wJobFlags & JOB_WAIT_PRINTED) ? 1 : 0;
  // Without a trailer, or with one that does not leave the waiting to the server, the client waits
  // for the printout; bit 1 of such a trailer asks for mode bit 1 as well.
  if (!m_emf.HasTrailer() || !(trailerFlags & 0x01)) {
    mode |= 1;
    m_wJobFlags |= JOB_WAIT_PRINTED;
    if (m_emf.HasTrailer() && (trailerFlags & 0x02)) mode |= 2;
  }
  if (trailerFlags & 0x08) mode |= RENDERER_OPEN_MODE_BIT3;
  if (trailerFlags & 0x10) mode |= RENDERER_OPEN_MODE_BIT4;
  // A job for the preview printer is not waited for.
  if (m_nPrinterID > 0 && m_env.printers != nullptr && m_env.printers->IsPreviewPrinter(m_nPrinterID)) {
    mode &= ~3u;
    m_wJobFlags &= static_cast<WORD>(~JOB_WAIT_PRINTED);
  }
  return mode;
}

void CProto::OpenRendererJob() {
  std::uint32_t mode = RENDERER_OPEN_MODE;
  if (IsPerUserBuild()) {
    mode = PerUserRendererMode();
  } else {
    if (m_bHasJobHeader) {
      m_wJobFlags |= JOB_WAIT_PRINTED;
    }
    const DWORD trailerFlags = m_emf.GetTrailerFlags();
    if (trailerFlags & 0x08) mode += RENDERER_OPEN_MODE_BIT3;
    if (trailerFlags & 0x10) mode += RENDERER_OPEN_MODE_BIT4;
  }
  m_bEndOfDataWritten = FALSE;
  // The job is its user's while the user is impersonated around the open, else the client's own.
  CUserImpersonation impersonation;
  const BOOL asUser = m_env.config && m_env.config->GetTryImpersonation() && !m_jobHeader.user.empty()
                          ? impersonation.Impersonate(m_jobHeader.user)
                          : FALSE;
  m_JobInfo.pReserved[1] = asUser ? m_wstrUser.c_str() : nullptr;
  m_hRendererJob = m_pRenderer ? m_pRenderer->QVEMFOpenJob(mode, &m_JobInfo) : 0;
  m_JobInfo.pReserved[1] = nullptr;
  impersonation.RevertImpersonation();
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
  m_emf.SetDone();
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
  // The renderer reads no block of a closed job.
  ReleasePacketMemory();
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
  if (m_document) {
    // A worker still busy with a block throws the job away once it is done with it.
    m_document->Abort();
    m_document.reset();
  }
  // Blocks still queued are dropped with the job, unanswered.
  ReleaseBlocksAtWorker(m_nBlocksAtWorker);
  m_bPrintStreamOpen = FALSE;
  if (m_bSlotWait || m_bOutputBusy || m_bMemoryWait) {
    m_bSlotWait = FALSE;
    m_bOutputBusy = FALSE;
    SetMemoryWait(FALSE);
    m_bLastAckOwed = FALSE;
    UpdateReceivePause();
  }
}

// ---- the raw job's document ----

BOOL CProto::StartDocument() {
  if (!m_pPrinterObj) {
    FailJob("CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream()");
    return FALSE;
  }
  CDocumentWorkers* const workers = m_env.documentWorkers;
  if (workers == nullptr || m_pLoop == nullptr) {
    m_document = std::make_shared<CDocumentWorker>(m_pPrinterObj);
    return TRUE;
  }
  const std::weak_ptr<CProto> handle = m_handle;
  platform::MessageLoop* const loop = m_pLoop;
  std::shared_ptr<CDocumentWorkers::Slot> slot =
      workers->Acquire([handle, loop](std::shared_ptr<CDocumentWorkers::Slot> granted) {
        loop->PostTask([handle, granted = std::move(granted)]() mutable {
          // A job that has gone meanwhile passes the slot on.
          if (std::shared_ptr<CProto> engine = handle.lock()) engine->OnDocumentSlot(std::move(granted));
        });
      });
  if (slot) {
    return LaunchDocument(std::move(slot));
  }
  PROTO_LOG(LOG_WARNING,
            "%lu documents open at the print system, the most there may be: the job waits for one of them to end",
            static_cast<unsigned long>(workers->GetMaxOpen()));
  m_bSlotWait = TRUE;
  m_dSlotWaitTime = NowMs();
  UpdateReceivePause();
  // The server hears that the packet is being worked on; it is answered once the job has a slot.
  const BYTE reject = ACK_TEMP_REJECT;
  SendToPeer(&reject, 1);
  return FALSE;
}

BOOL CProto::LaunchDocument(std::shared_ptr<CDocumentWorkers::Slot> slot) {
  platform::MessageLoop* const loop = m_pLoop;
  m_document = m_env.documentWorkers->Start(std::move(slot), m_pPrinterObj,
                                            [loop](std::function<void()> task) { loop->PostTask(std::move(task)); });
  if (!m_document) {
    FailJob("CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream()");
    return FALSE;
  }
  return TRUE;
}

void CProto::OnDocumentSlot(std::shared_ptr<CDocumentWorkers::Slot> slot) {
  if (!m_bSlotWait) {
    return;  // the job ended meanwhile: the slot goes to the next one
  }
  const int before = m_nState;
  m_bSlotWait = FALSE;
  UpdateReceivePause();
  PROTO_LOG(LOG_INFO, "A document at the print system has ended: the job goes on");
  if (LaunchDocument(std::move(slot)) && m_packet.IsComplete()) {
    CompletePacket();
  }
  EndIfFailed(before);
}

void CProto::WriteOutputBlock(BOOL last) {
  CDocumentWorker::Step step;
  if (m_bFirstPacket) {
    step.open = true;
    step.printerId = m_nPrinterID;
    step.hasUser = m_bHasJobHeader && m_jobHeader.hasUser;
    if (step.hasUser) step.user = m_jobHeader.user;
    step.hasDocument = m_bHasJobHeader;
    if (step.hasDocument) step.document = m_jobHeader.document;
    step.jobType = m_bHasJobHeader && (GetJobFlags() & JOB_PS_FILE) ? 3 : 0;
    m_bPrintStreamOpen = TRUE;
  }
  step.size = static_cast<UINT>(m_packet.GetBlockSize());
  step.block = m_packet.TakeBlock();
  step.first = m_bFirstPacket;
  step.last = last;
  // The block carries its share of the job memory until the worker has written it, and back to
  // the pool, which keeps it for a later packet or gives the share back.
  const std::size_t share = std::min(m_nReservedMemory, step.block.GetCapacity());
  step.block.Carry(m_env.memoryBudget != nullptr ? share : 0);
  m_nReservedMemory -= share;
  ReleaseBlocksAtWorker(m_document->TakeQuietSteps());
  ++m_nBlocksAtWorker;
  // A worker on its own thread lets the job stream: a packet after the first is answered as soon
  // as its block is queued, while no more than kBlocksAhead blocks wait to be written. A write
  // that fails is answered at once, which the server reads as the answer to its next packet; the
  // first packet (the job's open) and the last one (the whole document) are answered only once
  // the print system has them.
  const BOOL answerNow =
      !last && !m_bFirstPacket && m_document->IsThreaded() && m_nBlocksAtWorker <= kBlocksAhead;
  if (answerNow) {
    // Answered before the worker is woken, so that the server's next packet is on its way sooner.
    PacketWritten(FALSE, FALSE);
  } else {
    m_bOutputBusy = TRUE;
    m_bLastAckOwed = last;
    UpdateReceivePause();
  }
  const std::weak_ptr<CProto> handle = m_handle;
  // With a worker thread the answer comes through the loop; the inline worker answers at once.
  m_document->Run(std::move(step), [handle, last](CDocumentWorker::Result result) {
    if (std::shared_ptr<CProto> engine = handle.lock()) {
      const int before = engine->m_nState;
      engine->OnOutputStepDone(last, std::move(result));
      engine->EndIfFailed(before);
    }
  });
  WatchDocument();
}

void CProto::ReleaseBlocksAtWorker(std::size_t count) {
  m_nBlocksAtWorker -= std::min(count, m_nBlocksAtWorker);
}

void CProto::CatchUpWithDocument() {
  if (!m_document || !m_document->IsThreaded()) {
    return;
  }
  ReleaseBlocksAtWorker(m_document->TakeQuietSteps());
  if (m_bOutputBusy && !m_bLastAckOwed && m_nBlocksAtWorker <= kBlocksAhead) {
    EndOutputWait();
    PacketWritten(FALSE, FALSE);
  } else if (m_bMemoryWait) {
    // A written block's memory may be what the packet waits for.
    RetryPacketMemory();
  }
  WatchDocument();
}

void CProto::EndOutputWait() {
  m_bOutputBusy = FALSE;
  m_bLastAckOwed = FALSE;
  UpdateReceivePause();
  ReleasePacketMemory();
}

void CProto::WatchDocument() {
  if (!m_document || !m_document->IsThreaded() || m_nBlocksAtWorker == 0 ||
      !((m_bOutputBusy && !m_bLastAckOwed) || m_bMemoryWait)) {
    return;
  }
  const std::weak_ptr<CProto> handle = m_handle;
  m_document->AskForNotice([handle] {
    if (std::shared_ptr<CProto> engine = handle.lock()) {
      const int before = engine->m_nState;
      engine->CatchUpWithDocument();
      engine->EndIfFailed(before);
    }
  });
  // A block written before the notice was asked for is not noticed: it is caught up with now.
  if (const std::size_t late = m_document->TakeQuietSteps()) {
    ReleaseBlocksAtWorker(late);
    CatchUpWithDocument();
  }
}

void CProto::OnOutputStepDone(BOOL last, CDocumentWorker::Result result) {
  // Results come in order: the steps that ended quietly before this one are counted off first.
  if (m_document) {
    ReleaseBlocksAtWorker(m_document->TakeQuietSteps());
  }
  ReleaseBlocksAtWorker(1);
  m_outputTarget = result.target;
  // The packet that waited is answered now: the last one once the document is whole, another one
  // once there is room among the blocks still to be written. A failure answers it too.
  const BOOL failed = m_bJobFailed || m_nState == CMDERR || m_bUserAbort || result.error != 0;
  const BOOL answer =
      m_bOutputBusy && (m_bLastAckOwed ? last : m_nBlocksAtWorker <= kBlocksAhead ? TRUE : FALSE);
  if (m_bOutputBusy && (answer || failed)) {
    EndOutputWait();
  }
  if (m_bJobFailed || m_nState == CMDERR) {
    return;  // the job's failure has been answered already
  }
  if (m_bUserAbort) {
    AnswerUserAbort();
    return;
  }
  if (result.error != 0) {
    FailJob(result.openFailed ? "CMD_Send_Data_Compr GETDATA: Error in OpenPrintStream()"
                              : "CMD_Send_Data_Compr (GETDATA): Error in writing the PrintStream");
    return;
  }
  if (answer) {
    PacketWritten(last, FALSE);
  } else if (m_bMemoryWait) {
    // The written block's memory may be what the next packet waits for.
    RetryPacketMemory();
  }
  WatchDocument();
}

void CProto::EndIfFailed(int before) {
  if (m_nDispatchDepth == 0 && m_nState == CMDERR && before != CMDERR) {
    EndConnectionOnError();
  }
}

// ---- renderer notifications and keep-alive ----

void CProto::OnRendererNotification(UINT code) {
  // Every completed write is counted, also one reported after its packet's answer (the
  // end-of-data write of a job whose printout the client does not wait for): with one left
  // uncounted the block would stay held and a stop would never close the job.
  if ((code == RENDERER_NOTIFY_WRITE_DONE || code == RENDERER_NOTIFY_WRITE_FAILED) &&
      m_nAsyncCalls > 0 && --m_nAsyncCalls == 0) {
    ReleasePacketMemory();
  }
  if (!m_bRendererWaiting) {
    return;
  }
  PROTO_LOG(LOG_INFO, "Got asynchronous QVView notification %u.", code);
  const BOOL waitPrinted = (GetJobFlags() & JOB_WAIT_PRINTED) != 0;
  switch (code) {
    case RENDERER_NOTIFY_WRITE_DONE:
      if (m_hRendererJob == 0) {
        return;
      }
      m_bRendererWaiting = FALSE;
      if (m_packet.GetHeader().sequence != 0) {
        m_dRendererTime = 0;
        SendAck(ACK_OK);
      } else if (m_emf.GetStage() != CEmfRecordReader::kDone) {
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
        ReportJob("handed to the renderer");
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
      ReportJob("failed");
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
        ReportJob("printed");
      } else {
        SendAck(ACK_FAILED);
        PROTO_LOG(LOG_ERROR, "Printing document via QVView failed with error %d.",
                  RendererError());
        m_bJobFailed = TRUE;
        ReportJob("failed");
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
    ReportJob("stopped by the user");
    m_nState = CMDERR;
    OnConnClose();
  }
}

void CProto::OnKeepAliveTick(DWORD progressSeconds) {
  m_commands.OnCheck(*this);
  if (m_bMemoryWait) {
    RetryPacketMemory();
    return;
  }
  if (m_bSlotWait) {
    SendStillWorking(m_dSlotWaitTime);
    return;
  }
  if (!m_bRendererWaiting) {
    if (!m_bOutputBusy && m_dwCommand == CMD_SEND_PRINT_DATA_COMPR &&
        (m_nState == WAITPACKETHEADER || m_nState == GETDATA)) {
      CheckJobProgress(progressSeconds);
    }
    return;
  }
  // The renderer keeps the peer waiting: the peer's progress counts from the renderer's answer on.
  RestartProgress();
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
    ReportJob("failed: the renderer's job became inactive");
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

void CProto::RestartProgress() {
  m_dProgressSince = NowMs();
  m_nProgressBytes = 0;
}

DWORD CProto::GetProgressTimeout() const {
  return m_env.config ? m_env.config->GetConnIdleTimeout() : kDefaultProgressSeconds;
}

void CProto::CheckJobProgress(DWORD progressSeconds) {
  const DWORD limit = progressSeconds != 0 ? progressSeconds : GetProgressTimeout();
  if (NowMs() - m_dProgressSince < limit * 1000.0) {
    return;
  }
  if (m_nProgressBytes >= kMinProgressBytes) {
    RestartProgress();
    return;
  }
  // A job that trickles holds its document slot and its memory from the jobs that send.
  const int before = m_nState;
  PROTO_LOG(LOG_WARNING,
            "%lu bytes of job data from the peer within %lu s, fewer than the %lu needed: the job is cancelled",
            static_cast<unsigned long>(m_nProgressBytes), static_cast<unsigned long>(limit),
            static_cast<unsigned long>(kMinProgressBytes));
  if (m_bJobFailed) {
    m_nState = CMDERR;  // its failure has been answered already
  } else {
    FailJob(nullptr);
  }
  EndIfFailed(before);
}

// ---- command 1: the spool file ----

std::uint64_t CProto::GetSpoolLimit() const {
  return m_env.config ? m_env.config->GetSpoolExtractLimit() : kMaxSpoolExtractBytes;
}

BOOL CProto::CreateSpoolFile() {
  // Nothing is written before the announced length has its room.
  CSpoolSpace::Room room;
  if (!m_spool.Reserve(m_env.spoolSpace, m_env.tempDirectory, m_dwAnnounced, GetSpoolLimit(), room)) {
    PROTO_LOG(LOG_ERROR, "CMD_SEND_DRUCKDATA: spool file from %s refused: %s", GetPeerAddress().c_str(),
              m_env.spoolSpace ? room.Describe().c_str() : "no room for spool files");
    return FALSE;
  }
  if (m_spool.Create(m_env.tempDirectory, m_dwAnnounced)) {
    return TRUE;
  }
  m_spool.Delete();
  PROTO_LOG(LOG_ERROR, "Cannot open temp file in %s",
            m_env.tempDirectory.empty() ? "the temporary directory" : m_env.tempDirectory.c_str());
  if (m_env.showMessage) m_env.showMessage(LoadResString(IDS_CANNOT_OPEN_TEMP_FILE), MB_OK);
  return FALSE;
}

void CProto::ReceiveSpoolData(const BYTE* data, UINT length) {
  // The job's line counts every byte of the archive that arrived.
  m_jobReport.AddBytes(length);
  if (length > m_spool.GetMissing()) {
    PROTO_LOG(LOG_ERROR, "CMD_SEND_DRUCKDATA: %u bytes from %s beyond the announced length of %lu",
              length - m_spool.GetMissing(), GetPeerAddress().c_str(), static_cast<unsigned long>(m_dwAnnounced));
    SendAck(ACK_FAILED);
    m_nState = CMDERR;
    ReportJob("failed");
    return;
  }
  if (!m_spool.Write(data, length)) {
    m_nState = CMDERR;
    PROTO_LOG(LOG_ERROR, "File exception in State GETFILE");
    ReportJob("failed");
    return;
  }
  if (m_spool.IsComplete()) {
    // The archive's entry is extracted at the connection's end: its room is found now, while the
    // sender can still be told.
    CSpoolSpace::Room room;
    if (!m_spool.ReserveEntry(GetSpoolLimit(), room)) {
      PROTO_LOG(LOG_ERROR, "CMD_SEND_DRUCKDATA: spool archive from %s refused: its entry of %s",
                GetPeerAddress().c_str(), room.Describe().c_str());
      SendAck(ACK_FAILED);
      m_nState = CMDERR;
      ReportJob("failed");
      return;
    }
    m_nState = GOTFILE;
    SendAck(ACK_OK);
    if (m_bClosePending) OnConnClose();
  }
}

void CProto::DeleteSpoolFile() {
  const std::string path = m_spool.GetPath();
  if (!m_spool.Delete()) {
    PROTO_LOG(LOG_ERROR, "Cant't delete file: %s", path.c_str());
    if (m_env.keepTempFile) m_env.keepTempFile(path);
  }
}
