/*
 * Parses the program's arguments into ordered switches, each of which takes the next non-switch
 * word as its value unless it already has one. Words that fit no switch are kept apart. The
 * password and the key of a connection-service setting are masked both in the text that is logged
 * and in argv itself. HideSecrets walks argv on its own with a similar pairing rule.
 */
#include "app/service/CmdLineHelper.h"

#include <cstring>

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace {

bool IsSwitchText(const char* arg) { return arg[0] == '/' || arg[0] == '-'; }

bool NameIs(const std::string& name, const char* wanted) { return platform::EqualsNoCaseAscii(name, wanted); }

// "<client ID>:<authentication key>@<host>[:<port>]" with the key masked.
std::string MaskConnSvc(const std::string& value) {
  // Example: "12:secret@host:80" has colon 2 and '@' at 9, giving "12:****@host:80". Without '@'
  // everything after the first colon is masked. An '@' before the first colon leaves the text
  // unchanged.
  std::size_t colon = value.find(':');
  std::size_t at = value.find('@');
  if (colon == std::string::npos || (at != std::string::npos && at < colon)) return value;
  std::size_t end = at == std::string::npos ? value.size() : at;
  return value.substr(0, colon + 1) + "****" + value.substr(end);
}

// Overwrites a password (every character) or a connection-service setting (its key) in place.
void HideInPlace(char* text, bool password) {
  const std::size_t length = std::strlen(text);
  std::string masked = password ? std::string(length, '*') : MaskConnSvc(text);
  // The masked setting is never longer than the original when the key has 4 or more characters.
  if (masked.size() > length) masked.assign(length, '*');
  // Zeroing the whole original first leaves no secret characters behind a shorter mask.
  std::memset(text, 0, length);
  std::memcpy(text, masked.data(), masked.size());
}

// A switch written with its value after a colon ("password:..." or "cs:..."): the length of the
// name part, else 0.
std::size_t SecretSwitchPrefix(const char* text, bool& password) {
  if (platform::StartsWithNoCaseAscii(text, "password:")) {
    password = true;
    return 9;
  }
  if (platform::StartsWithNoCaseAscii(text, "cs:")) {
    password = false;
    return 3;
  }
  return 0;
}

}  // namespace

std::string CCmdLineHelper::MaskSwitchForLog(const std::string& text) {
  bool password = false;
  const std::size_t prefix = SecretSwitchPrefix(text.c_str(), password);
  if (prefix == 0) return text;
  std::string masked = text;
  HideInPlace(masked.data() + prefix, password);
  // Going through c_str cuts at the first NUL, dropping the zeros that HideInPlace left after a
  // shorter mask.
  return std::string(masked.c_str());
}

std::string CCmdLineHelper::MaskForLog(const std::string& text, const CmdLineSwitch* previous) {
  // A previous switch with an empty value takes this word as its value, as in ParseParam, so only
  // then is the word a secret.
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
             isSwitch ? MaskSwitchForLog(text).c_str() : MaskForLog(text, previous).c_str());
  if (isSwitch) {
    auto entry = std::make_unique<CmdLineSwitch>();
    std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      // The name keeps its colon, so "p:5000" gives name "p:" and value "5000", and
      // GetSwitchValue("p") does not find it.
      entry->name = text.substr(0, colon + 1);
      entry->value = text.substr(colon + 1);
    } else {
      entry->name = text;
    }
    m_switches.push_back(std::move(entry));
    return;
  }
  // A word fills the last switch's value only while that value is empty; any other word, including
  // one before the first switch, goes to m_ignored.
  if (!m_switches.empty() && m_switches.back()->value.empty())
    m_switches.back()->value = text;
  else
    m_ignored.push_back(text);
}

const std::string* CCmdLineHelper::GetSwitchValue(const char* name) const {
  // The first match wins, so a repeated switch's later values are never returned.
  for (const auto& entry : m_switches)
    if (NameIs(entry->name, name)) return &entry->value;
  return nullptr;
}

void CCmdLineHelper::HideSecrets(int argc, char** argv) {
  const char* previousSwitch = nullptr;
  // Starting as true keeps words before the first switch unmasked.
  bool previousHasValue = true;
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (IsSwitchText(arg)) {
      previousSwitch = arg + 1;
      previousHasValue = std::strchr(arg, ':') != nullptr;
      bool password = false;
      if (const std::size_t prefix = SecretSwitchPrefix(arg + 1, password)) HideInPlace(arg + 1 + prefix, password);
      continue;
    }
    if (previousSwitch && !previousHasValue) {
      if (platform::EqualsNoCaseAscii(previousSwitch, "password"))
        HideInPlace(arg, true);
      else if (platform::EqualsNoCaseAscii(previousSwitch, "cs"))
        HideInPlace(arg, false);
    }
    // Once a word has served as a value, further words are left unmasked.
    previousHasValue = true;
  }
}
