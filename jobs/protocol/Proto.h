// CProto: the server print protocol on one connection. Bytes come in through GetReceivedData and
// go out through the connection's CDataComm (or the outgoing queue of a channel connection); the
// engine collects command headers, job headers and packets, answers in lockstep and hands job
// data to the print output or to the renderer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/output/DocumentWorker.h"
#include "jobs/output/DocumentWorkers.h"
#include "jobs/output/JobReport.h"
#include "jobs/output/PrintOutput.h"
#include "jobs/protocol/BlockPool.h"
#include "jobs/protocol/ByteAccumulator.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/protocol/EmfRecordReader.h"
#include "jobs/protocol/HttpProbe.h"
#include "jobs/protocol/JobHeader.h"
#include "jobs/protocol/PacketReader.h"
#include "jobs/protocol/ProtoCommands.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/protocol/ProtoTls.h"
#include "jobs/protocol/SpoolFile.h"
#include "jobs/renderer/RendererContract.h"
#include "platform/text/WinTypes.h"

class CDataComm;
class CQVViewHandler;

namespace platform {
class MessageLoop;
}

class CProto {
 public:
  // How many blocks of a raw job may wait for the print system while their packets are already
  // answered, so that the server sends the next packet while the print system takes this one.
  static constexpr std::size_t kBlocksAhead = 16;
  // The least a job must receive of its data in every "ConnIdleTimeout" seconds.
  static constexpr std::size_t kMinProgressBytes = 4096;

  enum State {
    CREATED = 0,
    WAITFIRSTHEADER = 1,
    WAITSSLHEADER = 2,
    WAITFORHEADER = 3,
    WAITFORHTTPREQ = 4,
    CMDERR = 5,
    GETFILE = 6,
    GOTFILE = 7,
    WAITJOBHEADER = 8,
    WAITPACKETHEADER = 9,
    GETDATA = 10,
    GOTDATA = 11,
    SSLHANDSHAKE = 12,
  };

  // mode 0: a socket connection with `peer`; mode 1: a channel connection without a peer, whose
  // output goes to the queue set with SetQueueSender. What the engine reads and uses comes from
  // `context` (copied).
  CProto(const CClientContext& context, int mode, CDataComm* peer);
  ~CProto();
  CProto(const CProto&) = delete;
  CProto& operator=(const CProto&) = delete;

  // The connection is ready: send Ack0 and wait for the first command header.
  void InitPeerConn();
  // The single entry for received bytes.
  void GetReceivedData(UINT length, const BYTE* data);
  // Receiving job data in place: where the next bytes may be received without a copy (the rest of
  // a packet's header, then its data's buffer; either may be empty). FALSE when the bytes are to
  // be handed over with GetReceivedData instead. TakeReceivedInPlace then takes one whole read:
  // `placed` bytes received into the rooms, in that order, and the `restLength` bytes at `rest`
  // that the read brought beyond them. Bytes of the read beyond the packet end the job.
  BOOL GetReceiveRooms(CPacketReader::Room& header, CPacketReader::Room& data);
  void TakeReceivedInPlace(std::size_t placed, const BYTE* rest, std::size_t restLength);
  // The peer closed the connection, or the work ends on an error.
  void OnConnClose();
  // 0 sent, -1 not sent.
  int SendToPeer(const void* data, UINT length);
  void SendAck(BYTE ack);

  int GetState() const { return m_nState; }
  const char* GetStateName() const;
  BOOL IsIdleConnection() const { return m_bIdle; }
  // Only the peer can move the connection on: the engine has nothing of its own under way (a
  // block at the print output, job memory, a document slot, the renderer, the answer to a
  // query, a message box). A raw job whose open document waits for its next packet is watched by
  // the job's own rule (OnKeepAliveTick) instead.
  BOOL IsAwaitingPeer() const;
  // The job has come whole and its last block is with the document's worker: the print system
  // is being given the job, and the last packet's answer comes once it has it.
  BOOL IsFinishingWholeJob() const;
  // The client stops and will not wait any longer for such a job: it is thrown away, its line
  // says so, and its server gets no answer (the connection is closed).
  void AbandonWholeJob();
  // The server's address (empty for a virtual channel), also after it has closed.
  std::string GetPeerAddress() const;
  DWORD GetId() const { return m_dwId; }
  const CClientContext& GetContext() const { return m_env; }

  // Renderer notifications routed to this connection (codes 2, 4, 5, 6).
  void OnRendererNotification(UINT code);
  // The transport's periodic check: the 60-second keep-alive of a renderer that is busy. A
  // transport that holds a lock of its own reads "ConnIdleTimeout" (`progressSeconds`) before it
  // takes that lock; 0 reads it here.
  void OnKeepAliveTick(DWORD progressSeconds = 0);

  // Members the transport and the command handlers read and write.
  BOOL IsFinished() const { return m_bFinished; }
  void SetFinished() { m_bFinished = TRUE; }
  QVEMFJOB GetRendererJob() const { return m_hRendererJob; }
  void SetRendererJob(QVEMFJOB job) { m_hRendererJob = job; }
  CQVViewHandler* GetRenderer() const { return m_pRenderer; }
  // A stop notification of the renderer (1: the user stopped the job, 18: the view was closed)
  // for this connection's job: the next packet is answered with 4; a job whose data are
  // complete and that has no write outstanding is closed at once.
  void OnRendererStopPrint(int code);
  WORD GetJobFlags() const { return m_wJobFlags; }
  std::int64_t GetGatewayClock() const { return m_nGatewayClock; }
  void SetGatewayClock(std::int64_t seconds) { m_nGatewayClock = seconds; }
  std::atomic<BOOL>& WaitForUser() { return m_bWaitForUser; }
  void SetState(int state) { m_nState = state; }
  DWORD GetCommand() const { return m_dwCommand; }
  DWORD GetLength() const { return m_dwLength; }
  DWORD GetParameter() const { return m_dwParameter; }
  int GetPrinterID() const { return m_nPrinterID; }
  // Bytes of the command-1 spool file that arrived.
  DWORD GetSpoolReceived() const { return m_spool.GetWritten(); }
  int GetMode() const { return m_nMode; }
  CDataComm* GetPeer() const { return m_pPeer; }
  CProtoCommandState* GetCommandState() const { return m_pCommandState.get(); }
  void SetCommandState(std::unique_ptr<CProtoCommandState> state) {
    m_pCommandState = std::move(state);
  }
  // Refuses the current command: acknowledgement 3 and the connection ends.
  void RefuseCommand(const char* name);
  // Whether the peer may read or change the configuration (commands 240 to 242): a peer on this
  // machine whose socket belongs to root or to this process's user, or a peer from elsewhere
  // whose address stands in "RmtConf". On a gateway connection the address is the gateway's:
  // only "RmtConf" can allow it.
  BOOL IsRemoteConfigAllowed();
  // Ends the connection at once, as a failed command, without an answer.
  void CutOff();
  // The outgoing queue of a channel connection (mode 1).
  void SetQueueSender(std::function<int(const BYTE*, UINT)> sender) {
    m_queueSender = std::move(sender);
  }
  // Milliseconds of the context's clock.
  double NowMs() const;
  // Reads a command header's printer ID text as a signed decimal number.
  static int ParsePrinterID(const BYTE* text, UINT size);

 private:
  void Dispatch(const BYTE* data, UINT length);
  void WaitHeader(const BYTE* data, UINT length);
  void DispatchCommand();
  BOOL CheckVersion(const char* name);
  void StartEncryption();
  void SSLHandshake(const BYTE* data, UINT length);
  // Received TLS records: decrypted and dispatched one by one. While the engine keeps received
  // bytes waiting (IsReceivePaused), the records wait too, in the layer, and are taken once it
  // goes on (TakeHeldRecords), before anything received later and before the connection's end.
  void ReceiveRecords(const BYTE* data, UINT length);
  void TakeHeldRecords();
  enum CryptDirection { CRYPT_DECRYPT, CRYPT_ENCRYPT };
  // Bytes through the TLS layer of a connection whose handshake has completed, into `out`:
  // received bytes decrypted to the next whole record (no bytes: the next record the layer held
  // back; CRYPT_MORE when it holds none), or a reply encrypted as one message. An error breaks
  // the layer for the rest of the connection.
  CProtoTls::CryptResult Crypt(const BYTE* data, UINT length, CryptDirection direction, std::vector<BYTE>& out);
  // Sends bytes past the TLS layer (handshake messages and what the layer writes itself).
  int SendRaw(const BYTE* bytes, UINT length);
  void SendValue(DWORD value);
  void EndConnectionOnError();
  // The application core's configuration lock, when it has one.
  std::unique_lock<std::recursive_mutex> LockConfiguration() const;
  // The HTTP probe.
  void AnswerHttpRequest(const BYTE* data, UINT length);

  // Job data path.
  void ExtractJobHeader(const BYTE* data, UINT length);
  void RefuseJobHeader();
  void LogJobHeaderNote(const CJobHeaderNote& note) const;
  BOOL CheckJobFlags();
  // The renderer's job information of an accepted job header. Its printer is the printer of the
  // header's ID when the list knows it, else the configuration's current printer, which may be
  // the print system's default printer: that is read off the loop when the context has the
  // threads for it. FALSE: the header is answered once the name has come (OnJobPrinterName).
  BOOL FillJobInfo();
  void OnJobPrinterName(const std::string& printer);
  void SetJobInfo(const std::string& printer);
  // The job header is accepted: acknowledgement 1, and the job's packets come next.
  void AcceptJobHeader();
  void StartPackets();
  void CMD_Send_Data_Compr(const BYTE* data, UINT length);
  // The packet's header is whole: FALSE when it is refused (the job has failed).
  BOOL AcceptPacketHeader();
  // FALSE, and the job failed, when `incoming` bytes of one receive run past the packet's data.
  BOOL FitsPacket(std::size_t incoming);
  void AddPacketData(const BYTE* data, UINT incoming, BOOL inPlace);
  void ReceivePacketInPlace(std::size_t placed, const BYTE* rest, std::size_t restLength);
  void CompletePacket();
  void ProcessPacket();
  // The packet's share of the process's job memory, reserved as the packet grows: each step of
  // its data's buffer before the bytes are taken, its inflated block once its data are complete.
  // ReservePacketMemory reserves so that the packet may hold `need` bytes in all (FALSE: the job
  // waits for memory, or failed); the wait is tried again at each check, and a job that holds
  // memory is cancelled when all memory held is held by jobs that wait. FitsJobMemory refuses a
  // packet the whole bound could never hold. What the packet no longer holds is given back by
  // TrimPacketMemory, everything once nothing refers to its buffers by ReleasePacketMemory.
  BOOL FitsJobMemory(std::size_t need);
  BOOL ReservePacketMemory(std::size_t need);
  void RetryPacketMemory();
  void SetMemoryWait(BOOL wait);
  void TrimPacketMemory();
  // Gives back what the packet holds beyond what serves the job's next packet; all of it once the
  // job is over, or with `all`.
  void ReleasePacketMemory(BOOL all = FALSE);
  // A job must receive kMinProgressBytes of its data in every "ConnIdleTimeout" seconds in which
  // it waits for the peer, or it is cancelled: a peer that trickles loses its document slot and
  // its memory. The measure starts afresh whenever the engine starts or stops keeping the peer
  // waiting.
  void RestartProgress();
  void CheckJobProgress(DWORD progressSeconds);
  DWORD GetProgressTimeout() const;
  // Receiving stops while the engine waits: for job memory, for a document slot, for the print
  // output's answer to a packet or for the job's printer name.
  BOOL IsReceivePaused() const;
  void UpdateReceivePause();
  // The job's last packet has come whole and is still being written (or waits to be): the job
  // ends on its own, whatever the peer does now.
  BOOL IsLastPacketUnderWay() const;
  // Acknowledgement 2 (still working) once a minute has passed since `since`, which then restarts.
  void SendStillWorking(double& since);
  // The raw job's document: its worker, on a slot of the bounded documents when the context has
  // document workers. FALSE when the job waits for a slot (acknowledgement 2) or failed.
  BOOL StartDocument();
  BOOL LaunchDocument(std::shared_ptr<CDocumentWorkers::Slot> slot);
  void OnDocumentSlot(std::shared_ptr<CDocumentWorkers::Slot> slot);
  // Hands the packet's block to the document's worker; the packet is answered once it reports.
  void WriteOutputBlock(BOOL last);
  void OnOutputStepDone(BOOL last, CDocumentWorker::Result result);
  // Gives back the job memory of the oldest `count` blocks with the document's worker.
  void ReleaseBlocksAtWorker(std::size_t count);
  // Counts off the blocks the document's worker has written quietly: a packet that waited for room
  // among them, or for their memory, goes on.
  void CatchUpWithDocument();
  // While a packet waits for the document's worker (room among its blocks, or their memory), the
  // worker says when its next block is written.
  void WatchDocument();
  // The packet that waited for the document's worker goes on: receiving resumes, its buffers go.
  void EndOutputWait();
  // A packet whose data have been written: its acknowledgement and the next state.
  void PacketWritten(BOOL last, BOOL emf);
  // After work that ran outside a receive: a failure ends the connection, as a receive would.
  void EndIfFailed(int before);
  BOOL ProcessPrintStream(const BYTE* data, UINT length);
  BOOL WriteRendererData(const BYTE* data, UINT length);
  void FailJob(const char* message);
  // Writes the job's line with its result (once per job).
  void ReportJob(const char* result);
  // The line's printer and CUPS job, as far as the job has come.
  void SetReportTarget();
  // A job starts (commands 7 and 13): its line is written whatever becomes of it.
  void StartJobReport();
  BOOL RendererWrite(const BYTE* data, UINT length);
  BOOL EndOfDataWrite();
  void OpenRendererJob();
  // The renderer's open mode of the per-user builds (the job header's flag as the server sent it,
  // the DEVMODE trailer, the preview printer); sets or clears JOB_WAIT_PRINTED to match.
  std::uint32_t PerUserRendererMode();
  void CloseRendererJob();
  int RendererError() const;
  void AbortOutput();
  // Answers a packet of a job the user stopped in the renderer with acknowledgement 4.
  void AnswerUserAbort();
  // Command 1.
  std::uint64_t GetSpoolLimit() const;
  BOOL CreateSpoolFile();
  void ReceiveSpoolData(const BYTE* data, UINT length);
  void DeleteSpoolFile();

  const DWORD m_dwId;
  // Does not own the engine: only its weak copies are handed out.
  std::shared_ptr<CProto> m_handle;
  CClientContext m_env;
  // The context's handlers, or ones that refuse every further command.
  CProtoCommands& m_commands;
  std::shared_ptr<IPrintOutput> m_pPrinterObj;
  BOOL m_bPrintStreamOpen = FALSE;
  // The loop of the engine's thread, where document workers report; null: none.
  platform::MessageLoop* m_pLoop = nullptr;
  std::shared_ptr<CDocumentWorker> m_document;
  // The packet received last is not answered yet: it waits for the document's worker (its own
  // block, or room among the blocks the worker has not written yet).
  BOOL m_bOutputBusy = FALSE;
  // The answer owed is the job's last packet's: it comes once the whole document is written.
  BOOL m_bLastAckOwed = FALSE;
  // The job memory held by each block with the document's worker, oldest first.
  std::size_t m_nBlocksAtWorker = 0;
  // The job waits for one of the bounded document slots.
  BOOL m_bSlotWait = FALSE;
  double m_dSlotWaitTime = 0;
  // The job header waits for its printer's name from the print system.
  BOOL m_bPrinterNameWait = FALSE;
  // Where the raw job's output went, as its worker last reported.
  PrintJobTarget m_outputTarget;
  // Receives being dispatched now (completions that arrive outside one end the connection on
  // failure themselves).
  int m_nDispatchDepth = 0;
  // The job's progress: bytes of its data received since the measure started (NowMs).
  double m_dProgressSince = 0;
  std::size_t m_nProgressBytes = 0;
  std::int64_t m_nGatewayClock = 0;
  std::atomic<BOOL> m_bFinished{FALSE};
  std::atomic<BOOL> m_bWaitForUser{FALSE};
  CQVViewHandler* m_pRenderer = nullptr;
  QVEMFJOB m_hRendererJob = 0;
  BOOL m_bUserAbort = FALSE;
  int m_nAbortCode = 0;
  BOOL m_bIdle = TRUE;
  // The command header.
  CByteAccumulator m_header{PROTO_HEADER_SIZE};
  DWORD m_dwProtocolVersion = 0;
  DWORD m_dwCommand = 0;
  DWORD m_dwLength = 0;
  DWORD m_dwParameter = 0;
  DWORD m_dwOrigLength = 0;
  DWORD m_dwAnnounced = 0;
  int m_nPrinterID = 0;
  CDataComm* m_pPeer = nullptr;
  int m_nMode = 0;
  int m_nState = CREATED;
  QVEMFJobInfo m_JobInfo = {};
  BOOL m_bClosePending = FALSE;
  CSpoolFile m_spool;
  CHttpProbe m_httpProbe;
  // The job header of command 13 and what it says.
  CByteAccumulator m_jobHeaderBytes;
  CJobHeader m_jobHeader;
  BOOL m_bHasJobHeader = FALSE;
  WORD m_wJobFlags = 0;
  CBlockPool m_blocks{m_env.memoryBudget};
  CPacketReader m_packet;
  BOOL m_bFirstPacket = TRUE;
  std::size_t m_nReservedMemory = 0;
  // The job waits until the packet may hold this much; it holds m_nWaitingMemory meanwhile.
  BOOL m_bMemoryWait = FALSE;
  std::size_t m_nMemoryWanted = 0;
  std::size_t m_nWaitingMemory = 0;
  // When the server was last told that the packet is still worked on.
  double m_dMemoryWaitTime = 0;
  CEmfRecordReader m_emf;
  // Names of the job for the renderer's job record.
  std::u16string m_wstrPrinter;
  std::u16string m_wstrUser;
  std::u16string m_wstrDocument;
  // A failure has been answered: nothing more of this job is written anywhere.
  BOOL m_bJobFailed = FALSE;
  CJobReport m_jobReport;
  std::string m_strPeerAddress;
  BOOL m_bEndOfDataWritten = FALSE;
  std::unique_ptr<CProtoTls> m_pTls;
  // Bytes that arrived behind the last handshake message.
  std::vector<BYTE> m_tlsLeftover;
  // A TLS error ended the connection: nothing more is decrypted or sent.
  BOOL m_bTlsBroken = FALSE;
  // The server ended the TLS session (close_notify): nothing more is decrypted.
  BOOL m_bTlsClosed = FALSE;
  // Records wait in the TLS layer (and received bytes here) while the engine keeps them waiting;
  // their taking is posted to the loop once it goes on.
  BOOL m_bTlsInputHeld = FALSE;
  std::vector<BYTE> m_tlsHeldInput;
  BOOL m_bHeldRecordsPosted = FALSE;
  int m_nReceiveDepth = 0;
  BOOL m_bRendererWaiting = FALSE;
  // Asynchronous writes not yet reported by notification 2 or 4.
  int m_nAsyncCalls = 0;
  double m_dRendererTime = 0;
  std::unique_ptr<CProtoCommandState> m_pCommandState;
  std::function<int(const BYTE*, UINT)> m_queueSender;
};
