/*
 * Maps an IPP printer-state and its comma-separated printer-state-reasons onto spooler
 * PRINTER_STATUS_* bits. Each reason loses its leading spaces and one severity suffix, then is
 * looked up in a fixed table; every matching entry ORs its bits in, and unknown reasons add
 * nothing.
 */
#include "platform/PrinterStatus.h"

#include "platform/Spooler.h"

namespace platform {

namespace {

struct ReasonBits {
  std::string_view reason;
  DWORD bits;
};

// Several reasons share one bit, so synonymous or repeated reasons only set it again.
const ReasonBits kReasons[] = {
    {"paused", PRINTER_STATUS_PAUSED},
    {"media-empty", PRINTER_STATUS_PAPER_OUT},
    {"media-needed", PRINTER_STATUS_PAPER_OUT},
    {"media-jam", PRINTER_STATUS_PAPER_JAM},
    {"input-tray-missing", PRINTER_STATUS_PAPER_PROBLEM},
    {"media-low", PRINTER_STATUS_PAPER_PROBLEM},
    {"offline", PRINTER_STATUS_OFFLINE},
    {"shutdown", PRINTER_STATUS_NOT_AVAILABLE},
    {"door-open", PRINTER_STATUS_DOOR_OPEN},
    {"cover-open", PRINTER_STATUS_DOOR_OPEN},
    {"interlock-open", PRINTER_STATUS_DOOR_OPEN},
    {"toner-low", PRINTER_STATUS_TONER_LOW},
    {"marker-supply-low", PRINTER_STATUS_TONER_LOW},
    {"toner-empty", PRINTER_STATUS_NO_TONER},
    {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
    {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
    {"output-area-almost-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
    {"spool-area-full", PRINTER_STATUS_OUT_OF_MEMORY},
    {"moving-to-paused", PRINTER_STATUS_PAUSED},
    {"other", PRINTER_STATUS_ERROR},
};

// Strips at most one suffix, and only when something comes before it: "media-jam-error" becomes
// "media-jam", while a bare "-error" stays as it is.
std::string_view WithoutSeverity(std::string_view reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.size() > suffix.size() && reason.substr(reason.size() - suffix.size()) == suffix) {
      return reason.substr(0, reason.size() - suffix.size());
    }
  }
  return reason;
}

}  // namespace

DWORD PrinterStatusFromCups(int state, std::string_view reasons) {
  DWORD bits = 0;
  // Other states, such as idle (3), add no bit.
  if (state == 5) {
    bits |= PRINTER_STATUS_PAUSED;
  } else if (state == 4) {
    bits |= PRINTER_STATUS_PRINTING;
  }
  while (!reasons.empty()) {
    const std::size_t comma = reasons.find(',');
    std::string_view reason = reasons.substr(0, comma);
    // Without a comma the whole rest is consumed, which ends the loop; an empty piece from ",,"
    // matches no entry.
    reasons.remove_prefix(comma == std::string_view::npos ? reasons.size() : comma + 1);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    reason = WithoutSeverity(reason);
    for (const ReasonBits& r : kReasons) {
      if (r.reason == reason) {
        bits |= r.bits;
      }
    }
  }
  return bits;
}

}  // namespace platform
