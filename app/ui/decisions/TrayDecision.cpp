#include "app/ui/decisions/TrayDecision.h"

#include "foundation/text/StringTable.h"

constexpr UINT IDS_CLIENT_NAME = 10;

std::string TrayTip(const std::string& suffix) {
  std::string tip = LoadResString(IDS_CLIENT_NAME) + suffix;
  // Cut on a character boundary of the UTF-8 text.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tip.size(); ++i) {
    if ((static_cast<unsigned char>(tip[i]) & 0xC0) != 0x80 && chars++ == kMaxTrayTip) {
      tip.resize(i);
      break;
    }
  }
  return tip;
}

TrayDecision DecideTray(const TrayRequest& request) {
  TrayDecision decision;
  decision.shownAfter = request.shown;
  // A user who may not use the settings gets no icon, and the caller sees no failure.
  if (!request.hasConfiguration || (request.restrictGui && !request.admin)) {
    return decision;
  }
  if (!request.trayAvailable) {
    decision.result = FALSE;
    decision.logLine = "no wnd";
    return decision;
  }
  if (request.show) {
    decision.op = request.shown ? TrayOp::Modify : TrayOp::Add;
  } else if (request.shown) {
    decision.op = TrayOp::Delete;
  } else {
    decision.logLine = "not there";
    return decision;
  }
  decision.icon = request.state != 0 ? IDI_TRAY_CONNECTED : IDI_TRAY_WAITING;
  decision.shownAfter = request.show;
  decision.tip = TrayTip(request.tipSuffix);
  return decision;
}
