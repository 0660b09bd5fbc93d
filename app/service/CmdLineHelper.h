// CCmdLineHelper: the switches of the service program's command line, in order, each with the
// value that followed it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

struct CmdLineSwitch {
  std::string name;   // as typed after "/" or "-", with a trailing ':' in the colon form
  std::string value;  // possibly empty
};

class CCmdLineHelper {
 public:
  // Hands every argument after the program name to ParseParam, as the class library's parser
  // does: one starting with '/' or '-' is a switch (without that character).
  void ParseCommandLine(int argc, char** argv);
  void ParseParam(const char* param, BOOL isSwitch, BOOL last);

  std::size_t GetSwitchCount() const { return m_switches.size(); }
  // The arguments that are neither switches nor a switch's value (before the first switch, or
  // after a switch that has its value already), in order.
  const std::vector<std::string>& GetIgnoredWords() const { return m_ignored; }
  const CmdLineSwitch& GetSwitch(std::size_t index) const { return *m_switches[index]; }
  // The value of the first switch of that name (ignoring case): non-null for a present switch
  // (possibly empty text), nullptr for an absent one.
  const std::string* GetSwitchValue(const char* name) const;
  BOOL HasSwitch(const char* name) const { return GetSwitchValue(name) != nullptr; }

  // The text as it may be logged: the password and the key of a connection-service setting are
  // replaced by asterisks.
  static std::string MaskForLog(const std::string& text, const CmdLineSwitch* previous);
  // A switch text as it may be logged: "password:" and "cs:" written with their value after the
  // colon are masked the same way.
  static std::string MaskSwitchForLog(const std::string& text);
  // Overwrites the secrets in the program's arguments, so that the process list does not show
  // them. Call after parsing.
  static void HideSecrets(int argc, char** argv);

 private:
  std::vector<std::unique_ptr<CmdLineSwitch>> m_switches;
  std::vector<std::string> m_ignored;
};
