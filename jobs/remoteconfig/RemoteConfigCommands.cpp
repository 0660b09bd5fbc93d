/*
 * Serves the remote configuration commands: sending the stored configuration (CMD_GET_CONV),
 * receiving one (CMD_PUT_CONV) and rereading the printer list. Start checks permission and
 * acknowledges, then sends at once, installs a CConfigUpload as the connection's command state, or
 * calls Reread. Receive bounds each upload and the total across all uploads, then calls TryApply
 * after every chunk. OnCheck cuts off an upload left silent too long. Queued rereads are counted
 * per connection in m_rereads, which IsAnswerPending and OnProtoDestroyed consult.
 */
#include "jobs/remoteconfig/RemoteConfigCommands.h"

#include <string>
#include <utility>

#include "foundation/log/DebugLog.h"
#include "foundation/archive/Archive.h"
#include "jobs/output/PrintSystemReads.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoDefs.h"
#include "platform/loop/MessageLoop.h"

namespace {

constexpr const char* kModule = "Proto";

// The bytes of 241 collected so far, when the last of them came, and the archive's reader. The
// bytes count towards the bound on all uploads while the upload lasts.
class CConfigUpload : public CProtoCommandState {
 public:
  explicit CConfigUpload(std::shared_ptr<std::atomic<std::size_t>> bytesInAll) : m_bytesInAll(std::move(bytesInAll)) {}
  // Taking this upload's bytes back off the shared total means that clearing the command state
  // frees them from the bound on all uploads.
  ~CConfigUpload() override { *m_bytesInAll -= bytes.size(); }
  CConfigUpload(const CConfigUpload&) = delete;
  CConfigUpload& operator=(const CConfigUpload&) = delete;

  void Append(const BYTE* data, UINT length) {
    bytes.append(reinterpret_cast<const char*>(data), length);
    *m_bytesInAll += length;
  }

  std::string bytes;
  double lastArrivalMs = 0;
  std::unique_ptr<IConfigurationUpload> reader;

 private:
  std::shared_ptr<std::atomic<std::size_t>> m_bytesInAll;
};

// The dynamic_cast yields null when the connection holds no state, or holds the state of another
// command.
CConfigUpload* UploadOf(CProto& proto) { return dynamic_cast<CConfigUpload*>(proto.GetCommandState()); }

const char* CommandName(DWORD command) {
  // Any command other than the two configuration transfers is named as the reread.
  return command == CMD_GET_CONV ? "CMD_GET_CONV" : command == CMD_PUT_CONV ? "CMD_PUT_CONV" : "CMD_REREADPRINTERCONF";
}

}  // namespace

void CRemoteConfigCommands::Start(CProto& proto, DWORD command) {
  const bool tcp = proto.GetMode() == 0;
  // Mode 0 is taken as TCP. A reread on any other mode skips the permission check, while the other
  // two commands are always checked.
  if ((command != CMD_REREADPRINTERCONF || tcp) && !proto.IsRemoteConfigAllowed()) {
    if (command == CMD_REREADPRINTERCONF) {
      LogMessage(LOG_INFO, kModule, "WaitHeader: Command:%s rejected (Proto 0x%x)", CommandName(command), proto.GetId());
      proto.SendAck(ACK_REJECTED);
      return;
    }
    proto.RefuseCommand(CommandName(command));
    return;
  }
  proto.SendAck(ACK_OK);
  LogMessage(LOG_INFO, kModule, "WaitHeader: Command:%s accepted (Proto 0x%x)", CommandName(command), proto.GetId());
  if (command == CMD_GET_CONV) {
    const std::string archive = m_host.StoreConfiguration();
    // An empty archive counts as a failure, just like a non-zero send result.
    if (archive.empty() || proto.SendToPeer(archive.data(), static_cast<UINT>(archive.size())) != 0) {
      LogMessage(LOG_ERROR, kModule, "Sending the configuration failed (Proto 0x%x)", proto.GetId());
      proto.SetState(CProto::CMDERR);
      return;
    }
    proto.SetState(CProto::GOTDATA);
    return;
  }
  if (command == CMD_PUT_CONV) {
    auto upload = std::make_unique<CConfigUpload>(m_bytesInAll);
    upload->reader = m_host.ReceiveConfiguration();
    // When no reader is available, the unique_ptr frees the upload, which has added nothing to the
    // total yet.
    if (!upload->reader) {
      LogMessage(LOG_ERROR, kModule, "No configuration can be received now (Proto 0x%x)", proto.GetId());
      proto.SetState(CProto::CMDERR);
      return;
    }
    // Starting the silence clock at acceptance lets OnCheck also cut off a peer that never sends
    // anything.
    upload->lastArrivalMs = proto.NowMs();
    proto.SetCommandState(std::move(upload));
    proto.SetState(CProto::GETDATA);
    return;
  }
  Reread(proto);
}

void CRemoteConfigCommands::Reread(CProto& proto) {
  const DWORD parameter = proto.GetParameter();
  const DWORD protoId = proto.GetId();
  CPrintSystemReads* reloads = proto.GetContext().printerListReloads;
  platform::MessageLoop* loop = platform::MessageLoop::Current();
  if (reloads != nullptr && loop != nullptr) {
    // operator[] creates the entry when it is absent. It is erased again below if queueing fails
    // and no other reread is counted.
    Rereads::Entry& entry = m_rereads->byConnection[&proto];
    // Only a weak copy of the entry's token is captured. Both closures test it before touching the
    // connection's entry or sending to the peer.
    const std::weak_ptr<int> token = entry.token;
    IRemoteConfigHost& host = m_host;
    const BOOL queued = reloads->Queue(
        [&host, &proto, rereads = m_rereads, token, parameter, protoId](bool) -> std::function<void()> {
          if (token.expired()) return nullptr;  // the connection went while the reload waited
          // A shared_ptr holds the outcome so the returned copyable std::function can carry it.
          auto outcome = std::make_shared<IRemoteConfigHost::RereadOutcome>(host.RereadPrinterConf(parameter, protoId));
          return [&proto, rereads, token, outcome] {
            if (!token.expired()) {
              const auto it = rereads->byConnection.find(&proto);
              // Each reply takes one off the count. The entry is erased when none remain, which
              // ends IsAnswerPending for the connection.
              if (it != rereads->byConnection.end() && --it->second.count <= 0) rereads->byConnection.erase(it);
              const std::string& text = outcome->text;
              if (!proto.IsFinished() && !text.empty()) proto.SendToPeer(text.data(), static_cast<UINT>(text.size()));
            }
            // afterReply runs even when the token has expired, after the text is sent or skipped.
            if (outcome->afterReply) outcome->afterReply();
          };
        },
        [loop](std::function<void()> task) { loop->PostTask(std::move(task)); });
    if (queued) {
      // Two queued rereads give a count of 2, and the entry stays until both replies have run.
      ++entry.count;
      return;
    }
    if (entry.count == 0) m_rereads->byConnection.erase(&proto);
  }
  // Without a reload queue or a current loop, or when queueing fails, the reread runs
  // synchronously here.
  const IRemoteConfigHost::RereadOutcome outcome = m_host.RereadPrinterConf(parameter, protoId);
  if (!outcome.text.empty()) proto.SendToPeer(outcome.text.data(), static_cast<UINT>(outcome.text.size()));
  if (outcome.afterReply) outcome.afterReply();
}

BOOL CRemoteConfigCommands::IsAnswerPending(const CProto& proto) const {
  return m_rereads->byConnection.count(&proto) != 0 ? TRUE : FALSE;
}

void CRemoteConfigCommands::OnProtoDestroyed(const CProto& proto) { m_rereads->byConnection.erase(&proto); }

void CRemoteConfigCommands::Receive(CProto& proto, const BYTE* data, UINT length) {
  CConfigUpload* upload = UploadOf(proto);
  if (upload == nullptr) {
    proto.SetState(CProto::CMDERR);
    return;
  }
  const std::size_t size = upload->bytes.size() + length;
  const std::size_t inAll = *m_bytesInAll + length;
  // Both limits are tested on the sizes this chunk would produce, so a chunk that would exceed
  // either is never appended.
  if (size > CArchive::kMaxArchiveBytes || inAll > kMaxBytesInAll) {
    if (size > CArchive::kMaxArchiveBytes) {
      LogMessage(LOG_ERROR, kModule,
                 "Configuration from %s refused, nothing applied: its archive reached %lu bytes, more than the %lu "
                 "a configuration can have (Proto 0x%x)",
                 proto.GetPeerAddress().c_str(), static_cast<unsigned long>(size),
                 static_cast<unsigned long>(CArchive::kMaxArchiveBytes), proto.GetId());
    } else {
      LogMessage(LOG_ERROR, kModule,
                 "Configuration from %s refused, nothing applied: with its %lu bytes the configurations being "
                 "received would hold %lu bytes, more than %lu in all (Proto 0x%x)",
                 proto.GetPeerAddress().c_str(), static_cast<unsigned long>(size), static_cast<unsigned long>(inAll),
                 static_cast<unsigned long>(kMaxBytesInAll), proto.GetId());
    }
    // Dropping the state frees this upload's bytes from the shared total.
    proto.SetCommandState(nullptr);
    proto.SetState(CProto::CMDERR);
    return;
  }
  upload->Append(data, length);
  upload->lastArrivalMs = proto.NowMs();
  TryApply(proto);
}

void CRemoteConfigCommands::TryApply(CProto& proto) {
  CConfigUpload* upload = UploadOf(proto);
  IRemoteConfigHost::ApplyOutcome outcome = upload->reader->Read(upload->bytes);
  // Read gets the whole buffer each time; Incomplete leaves everything in place until more bytes
  // arrive.
  if (outcome.status == IRemoteConfigHost::ApplyStatus::Incomplete) return;
  if (outcome.status == IRemoteConfigHost::ApplyStatus::Refused) {
    LogMessage(LOG_ERROR, kModule, "Configuration from %s refused, nothing applied: %s (Proto 0x%x)",
               proto.GetPeerAddress().c_str(), outcome.error.c_str(), proto.GetId());
    proto.SetCommandState(nullptr);
    proto.SetState(CProto::CMDERR);
    return;
  }
  // The result goes back to the peer as four little-endian bytes.
  BYTE result[4];
  PutLe32(result, outcome.result);
  proto.SendToPeer(result, sizeof result);
  proto.SetState(CProto::GOTDATA);
  proto.SetCommandState(nullptr);
  // afterReply runs last, once the result has been sent and the upload freed.
  if (outcome.afterReply) outcome.afterReply();
}

void CRemoteConfigCommands::OnCheck(CProto& proto) {
  CConfigUpload* upload = UploadOf(proto);
  // Only an upload still in GETDATA is watched.
  if (upload == nullptr || proto.GetState() != CProto::GETDATA) return;
  const double silentMs = proto.NowMs() - upload->lastArrivalMs;
  if (silentMs < kSilenceSeconds * 1000.0) return;
  LogMessage(LOG_WARNING, kModule,
             "Configuration from %s incomplete after %d s of silence (%lu bytes): closing, nothing applied (Proto 0x%x)",
             proto.GetPeerAddress().c_str(), kSilenceSeconds, static_cast<unsigned long>(upload->bytes.size()),
             proto.GetId());
  // The state is dropped before the cut-off, so its bytes leave the shared total first.
  proto.SetCommandState(nullptr);
  proto.CutOff();
}
