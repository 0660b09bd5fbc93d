#include "jobs/remoteconfig/RemoteConfigCommands.h"

#include <string>

#include "foundation/log/DebugLog.h"
#include "foundation/archive/Archive.h"
#include "jobs/protocol/Proto.h"
#include "jobs/protocol/ProtoDefs.h"

namespace {

constexpr const char* kModule = "Proto";

// The bytes of 241 collected so far and when the last of them came.
class CConfigUpload : public CProtoCommandState {
 public:
  std::string bytes;
  double lastArrivalMs = 0;
};

CConfigUpload* UploadOf(CProto& proto) { return dynamic_cast<CConfigUpload*>(proto.GetCommandState()); }

const char* CommandName(DWORD command) {
  return command == CMD_GET_CONV ? "CMD_GET_CONV" : command == CMD_PUT_CONV ? "CMD_PUT_CONV" : "CMD_REREADPRINTERCONF";
}

}  // namespace

void CRemoteConfigCommands::Start(CProto& proto, DWORD command) {
  const bool tcp = proto.GetMode() == 0;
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
    if (archive.empty() || proto.SendToPeer(archive.data(), static_cast<UINT>(archive.size())) != 0) {
      LogMessage(LOG_ERROR, kModule, "Sending the configuration failed (Proto 0x%x)", proto.GetId());
      proto.SetState(CProto::CMDERR);
      return;
    }
    proto.SetState(CProto::GOTDATA);
    return;
  }
  if (command == CMD_PUT_CONV) {
    auto upload = std::make_unique<CConfigUpload>();
    upload->lastArrivalMs = proto.NowMs();
    proto.SetCommandState(std::move(upload));
    proto.SetState(CProto::GETDATA);
    return;
  }
  const std::string text = m_host.RereadPrinterConf(proto.GetParameter(), proto.GetId());
  if (!text.empty()) proto.SendToPeer(text.data(), static_cast<UINT>(text.size()));
}

void CRemoteConfigCommands::Receive(CProto& proto, const BYTE* data, UINT length) {
  CConfigUpload* upload = UploadOf(proto);
  if (upload == nullptr) {
    proto.SetState(CProto::CMDERR);
    return;
  }
  if (upload->bytes.size() + length > CArchive::kMaxArchiveBytes) {
    LogMessage(LOG_ERROR, kModule, "Configuration refused: more than %lu bytes (Proto 0x%x)",
               static_cast<unsigned long>(CArchive::kMaxArchiveBytes), proto.GetId());
    proto.SetState(CProto::CMDERR);
    return;
  }
  upload->bytes.append(reinterpret_cast<const char*>(data), length);
  upload->lastArrivalMs = proto.NowMs();
  TryApply(proto);
}

void CRemoteConfigCommands::TryApply(CProto& proto) {
  CConfigUpload* upload = UploadOf(proto);
  IRemoteConfigHost::ApplyOutcome outcome = m_host.ApplyConfiguration(upload->bytes);
  if (outcome.status == IRemoteConfigHost::ApplyStatus::Incomplete) return;
  if (outcome.status == IRemoteConfigHost::ApplyStatus::Refused) {
    LogMessage(LOG_ERROR, kModule, "Configuration from %s refused, nothing applied: %s (Proto 0x%x)",
               proto.GetPeerAddress().c_str(), outcome.error.c_str(), proto.GetId());
    proto.SetState(CProto::CMDERR);
    return;
  }
  BYTE result[4];
  PutLe32(result, outcome.result);
  proto.SendToPeer(result, sizeof result);
  proto.SetState(CProto::GOTDATA);
  proto.SetCommandState(nullptr);
  if (outcome.afterReply) outcome.afterReply();
}

void CRemoteConfigCommands::OnCheck(CProto& proto) {
  CConfigUpload* upload = UploadOf(proto);
  if (upload == nullptr || proto.GetState() != CProto::GETDATA) return;
  const double silentMs = proto.NowMs() - upload->lastArrivalMs;
  if (silentMs < kSilenceSeconds * 1000.0) return;
  LogMessage(LOG_WARNING, kModule,
             "Configuration from %s incomplete after %d s of silence (%lu bytes): closing, nothing applied (Proto 0x%x)",
             proto.GetPeerAddress().c_str(), kSilenceSeconds, static_cast<unsigned long>(upload->bytes.size()),
             proto.GetId());
  proto.SetCommandState(nullptr);
  proto.CutOff();
}
