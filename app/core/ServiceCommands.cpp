#include "app/core/ServiceCommands.h"

#include <atomic>
#include <memory>
#include <utility>

#include "foundation/log/DebugLog.h"
#include "jobs/output/JobReport.h"
#include "jobs/protocol/ClientContext.h"
#include "jobs/protocol/Proto.h"
#include "jobs/output/SpoolZip.h"

void CServiceCommands::PrintSpoolFile(CProto& proto, const std::string& path, CSpoolSpace::Reservation room) {
  // The print-out outlives the connection and its engine: it works on a context of its own.
  auto context = std::make_shared<const CClientContext>(proto.GetContext());
  std::unique_ptr<IPrintOutput> created = context->CreatePrintOutput();
  if (!created) return;
  // The context goes only after the output that refers to it.
  std::shared_ptr<IPrintOutput> output(created.release(), [context](IPrintOutput* gone) { delete gone; });
  SpoolExtractBounds bounds;
  if (context->config) bounds.maxBytes = context->config->GetSpoolExtractLimit();
  const int printerId = proto.GetPrinterID();
  const DWORD protoId = proto.GetId();
  auto report = std::make_shared<CJobReport>();
  report->Start(proto.GetPeerAddress(), printerId);
  // The line counts the archive as it arrived, whatever its print-out makes of it.
  report->AddBytes(proto.GetSpoolReceived());
  // The job's disk space is given back once its files are deleted.
  auto space = std::make_shared<CSpoolSpace::Reservation>(std::move(room));
  auto print = [output, context, printerId, path, protoId, bounds, report, space](const std::atomic<bool>& stop) mutable {
    bounds.stop = &stop;
    bounds.room = space.get();
    const bool printed = PrintSpoolZip(*output, printerId, path, protoId, bounds, context->showMessage);
    space->Release();
    const PrintJobTarget target = output->GetJobTarget();
    report->SetTarget(target);
    report->Finish(printed ? CJobReport::OutputResult(target).c_str() : "failed");
  };
  if (!m_spoolPrints.Start(print)) {
    // Stopping, or no thread: the job is dropped and its files deleted.
    LogMessage(LOG_ERROR, "Proto", "OnClose(): spool file not printed: the service is stopping (Proto 0x%x)", protoId);
    static const std::atomic<bool> stopped{true};
    print(stopped);
  }
}

void CServiceCommands::SetRemoteConfigHost(IRemoteConfigHost* host) {
  m_pRemoteConfig = host != nullptr ? std::make_unique<CRemoteConfigCommands>(*host) : nullptr;
}

void CServiceCommands::RemoteConfiguration(CProto& proto, DWORD command) {
  if (m_pRemoteConfig) {
    m_pRemoteConfig->Start(proto, command);
  } else {
    CReplyCommands::RemoteConfiguration(proto, command);
  }
}

void CServiceCommands::ReceiveConfiguration(CProto& proto, const BYTE* data, UINT length) {
  if (m_pRemoteConfig) {
    m_pRemoteConfig->Receive(proto, data, length);
  } else {
    CReplyCommands::ReceiveConfiguration(proto, data, length);
  }
}

void CServiceCommands::OnCheck(CProto& proto) {
  if (m_pRemoteConfig) m_pRemoteConfig->OnCheck(proto);
}

BOOL CServiceCommands::IsAnswerPending(const CProto& proto) const {
  if (CReplyCommands::IsAnswerPending(proto)) return TRUE;
  return m_pRemoteConfig ? m_pRemoteConfig->IsAnswerPending(proto) : FALSE;
}

void CServiceCommands::OnProtoDestroyed(CProto& proto) {
  if (m_pRemoteConfig) m_pRemoteConfig->OnProtoDestroyed(proto);
  CReplyCommands::OnProtoDestroyed(proto);
}
