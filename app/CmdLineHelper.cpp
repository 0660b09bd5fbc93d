/*
 * Splits a program's arguments into switches and their values, and masks secret values both in the
 * log and in argv itself. ParseCommandLine passes each argument after argv[0] to ParseParam
 * without its leading '/' or '-'. ParseParam makes each switch an entry split at its first colon.
 * GetSwitchValue searches those entries. HideSecrets works on argv on its own, overwriting in
 * place the argument that follows a bare "password" or "cs" switch.
 */
#include "app/CmdLineHelper.h"

#include <strings.h>

#include <cstring>

#include "foundation/DebugLog.h"

namespace {

bool IsSwitchText(const char* arg) { return arg[0] == '/' || arg[0] == '-'; }

bool NameIs(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }

// "<client ID>:<authentication key>@<host>[:<port>]" with the key masked.
std::string MaskConnSvc(const std::string& value) {
  std::size_t colon = value.find(':');
  std::size_t at = value.find('@');
  if (colon == std::string::npos || (at != std::string::npos && at < colon)) return value;
  std::size_t end = at == std::string::npos ? value.size() : at;
  return value.substr(0, colon + 1) + "****" + value.substr(end);
}

}  // namespace

// Masks only a parameter that is about to become the last switch's value (one still empty): after
// "/password", "secret" is logged as "****".
std::string CCmdLineHelper::MaskForLog(const std::string& text, const CmdLineSwitch* previous) {
  if (previous && previous->value.empty()) {
    if (NameIs(previous->name, "password")) return "****";
    if (NameIs(previous->name, "cs")) return MaskConnSvc(text);
  }
  return text;
}

void CCmdLineHelper::ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool isSwitch = IsSwitchText(arg);
    ParseParam(isSwitch ? arg + 1 : arg, isSwitch ? TRUE : FALSE, i == argc - 1 ? TRUE : FALSE);
  }
}

void CCmdLineHelper::ParseParam(const char* param, BOOL isSwitch, BOOL last) {
  const std::string text(param ? param : "");
  const CmdLineSwitch* previous = m_switches.empty() ? nullptr : m_switches.back().get();
  LogMessage(LOG_INFO, "QVCmdArgs", "eval param %s",
             isSwitch ? text.c_str() : MaskForLog(text, previous).c_str());
  if (isSwitch) {
    auto entry = std::make_unique<CmdLineSwitch>();
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      entry->name = text.substr(0, colon + 1);
      entry->value = text.substr(colon + 1);
    } else {
      entry->name = text;
    }
    m_switches.push_back(std::move(entry));
    return;
  }
  // A plain argument fills only an empty value. Before any switch, or after a switch that already
  // has one, it is dropped.
  if (!m_switches.empty() && m_switches.back()->value.empty()) m_switches.back()->value = text;
}

// Matching ignores case, and with duplicate switches the first one wins. The pointer stays valid
// as entries are added, since each entry lives on the heap.
const std::string* CCmdLineHelper::GetSwitchValue(const char* name) const {
  for (const auto& entry : m_switches)
    if (NameIs(entry->name, name)) return &entry->value;
  return nullptr;
}

void CCmdLineHelper::HideSecrets(int argc, char** argv) {
  const char* previousSwitch = nullptr;
  bool previousHasValue = true;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (IsSwitchText(arg)) {
      previousSwitch = arg + 1;
      previousHasValue = std::strchr(arg, ':') != nullptr;
      continue;
    }
    if (previousSwitch && !previousHasValue) {
      if (strcasecmp(previousSwitch, "password") == 0) {
        std::memset(arg, '*', std::strlen(arg));
      } else if (strcasecmp(previousSwitch, "cs") == 0) {
        std::string masked = MaskConnSvc(arg);
        // The masked text is never longer than the original when the key has 4 or more characters.
        if (masked.size() <= std::strlen(arg)) {
          // Zeroing first ends the C string at the masked length when that is shorter.
          std::memset(arg, 0, std::strlen(arg));
          std::memcpy(arg, masked.data(), masked.size());
        } else {
          std::memset(arg, '*', std::strlen(arg));
        }
      }
    }
    // Only the first plain argument after a bare switch is masked; later ones are left as they
    // are.
    previousHasValue = true;
  }
}
