// CCapabilityMapper::SetTarget: how each target's value is stored in the capability set.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "foundation/log/DebugLog.h"
#include "printers/tickets/CapabilityMapper.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

constexpr BYTE kAvailableId = 2;

// Option names in row order: a default stores the row number (1 for the first), a capability
// sets bit (1 << row - 1).
const char* const kDirections[] = {"psk:RightBottom", "psk:BottomRight", "psk:LeftBottom", "psk:BottomLeft",
                                   "psk:RightTop",    "psk:TopRight",    "psk:LeftTop",    "psk:TopLeft"};
const char* const kBindings[] = {"psk:BindBottom",      "psk:BindLeft",       "psk:BindRight",
                                 "psk:BindTop",         "psk:Booklet",        "psk:EdgeStitchBottom",
                                 "psk:EdgeStitchLeft",  "psk:EdgeStitchRight", "psk:EdgeStitchTop",
                                 "psk:Fold",            "psk:JogOffset",      "psk:Trim",
                                 "psk:Bale"};
const char* const kStaples[] = {"psk:StapleTopLeft",   "psk:StapleTopRight", "psk:StapleBottomLeft",
                                "psk:StapleBottomRight", "psk:StapleDualLeft", "psk:StapleDualRight",
                                "psk:StapleDualTop",   "psk:StapleDualBottom", "psk:SaddleStitch"};
const char* const kPunches[] = {"psk:LeftEdge", "psk:RightEdge", "psk:TopEdge", "psk:BottomEdge"};
// Pages per sheet in the order of their n-up number and bit.
const int kPagesPerSheet[] = {1, 2, 4, 6, 8, 9, 16};

constexpr const char* kNone = "psk:None";

struct Table {
  const char* const* names;
  std::size_t count;
};

template <std::size_t N>
constexpr Table TableOf(const char* const (&names)[N]) {
  return {names, N};
}

// The row (1-based) of the option; 0 when it is not in the table.
int RowOf(const Table& table, const std::string& value) {
  for (std::size_t i = 0; i < table.count; ++i) {
    if (value == table.names[i]) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

int PagesRow(int pages) {
  for (std::size_t i = 0; i < std::size(kPagesPerSheet); ++i) {
    if (kPagesPerSheet[i] == pages) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

// A whole decimal number (white space around it allowed) that fits into an int; `error` is the
// errno a conversion reports: EINVAL for no number, ERANGE for one out of range.
bool ParseInteger(const std::string& text, int& value, int& error) {
  value = 0;
  error = EINVAL;
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) {
    return false;
  }
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  bool negative = false;
  if (text[begin] == '+' || text[begin] == '-') {
    negative = text[begin] == '-';
    ++begin;
  }
  if (begin == end) {
    return false;
  }
  long long result = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    result = result * 10 + (text[i] - '0');
    if (result > static_cast<long long>(INT_MAX) + 1) {
      error = ERANGE;
      return false;
    }
  }
  if (negative) {
    result = -result;
  }
  if (result > INT_MAX || result < INT_MIN) {
    error = ERANGE;
    return false;
  }
  value = static_cast<int>(result);
  error = 0;
  return true;
}

int Int32Or0(const CParamSet* params, BYTE id) { return params->HasInt32(id) ? params->GetInt32(id, 0) : 0; }

void AddFeature(CParamSet* params, int bit) { params->SetInt32(kAvailableId, Int32Or0(params, kAvailableId) | bit, 0); }

enum class Action {
  Default,        // an option's row into an Int8
  Capability,     // an option's bit ORed into an Int32
  Integer,        // a number into an Int32
  NUpDefault,     // pages per sheet as its n-up number into an Int8
  NUpCapability,  // pages per sheet as its bit ORed into an Int32
};

struct Target {
  const char* name;
  Action action;
  BYTE id;
  int feature;
  Table table;
  bool noneAllowed;  // psk:None is a valid option (row 0, no bit)
  // What the log line of an invalid value names: the option ("we found an unsupported value for
  // ..."), or the integer's description ("... does not appear to be a valid integer").
  const char* subject;
};

const Target kTargets[] = {
    {"TNUpDefault", Action::NUpDefault, 8, kCapNUp, {}, false, "NUp-default"},
    {"TNUpDirDefault", Action::Default, 10, kCapNUpDirection, TableOf(kDirections), false, "NUpDirDefault"},
    {"TBindDefault", Action::Default, 6, kCapBind, TableOf(kBindings), true, "BindDefault"},
    {"TBindGutter", Action::Integer, 16, kCapGutter, {}, false, "value for JobBindAllDocumentsGutter"},
    {"TStapleDefault", Action::Default, 4, kCapStaple, TableOf(kStaples), true, "StapleDefault"},
    {"TStapleSheets", Action::Integer, 8, kCapStapleSheets, {}, false, "value for StapleSheets"},
    {"TPunchDefault", Action::Default, 2, kCapPunch, TableOf(kPunches), true, "PunchDefault"},
    {"TNUpPossibilities", Action::NUpCapability, 18, kCapNUp, {}, false, "value for NUp-possibilities"},
    {"TNUpDirection", Action::Capability, 20, kCapNUpDirection, TableOf(kDirections), false, "NUpDirection"},
    {"TBindCapabilities", Action::Capability, 10, kCapBind, TableOf(kBindings), false, "BindCapabilties"},
    {"TBindMaxGutter", Action::Integer, 14, kCapGutter, {}, false, "max value for JobBindAllDocumentsGutter"},
    {"TBindMinGutter", Action::Integer, 12, kCapGutter, {}, false, "min value for JobBindAllDocumentsGutter"},
    {"TStapleCapabilities", Action::Capability, 6, kCapStaple, TableOf(kStaples), true, "StapleCapabilties"},
    {"TStapleSheetCapacity", Action::Integer, 8, kCapStapleSheets, {}, false, "value for StapleSheetCapacity"},
    {"TPunchCapabilities", Action::Capability, 4, kCapPunch, TableOf(kPunches), true, "PunchCapabilities"},
};

}  // namespace

bool CCapabilityMapper::SetTarget(const std::string& target, const std::string& value, CParamSet* params) {
  if (target == "TSecurePrint") {
    AddFeature(params, kCapSecurePrint);
    return false;
  }
  const Target* spec = nullptr;
  for (const Target& t : kTargets) {
    if (target == t.name) {
      spec = &t;
    }
  }
  if (spec == nullptr) {
    LogMessage(LOG_INFO, nullptr, "we found a value for an unknown target: '%s'", target.c_str());
    return false;
  }
  switch (spec->action) {
    case Action::Default: {
      const int row = spec->noneAllowed && value == kNone ? 0 : RowOf(spec->table, value);
      if (row == 0 && !(spec->noneAllowed && value == kNone)) {
        LogMessage(LOG_ERROR, nullptr, "we found an unsupported value for %s: '%s'", spec->subject, value.c_str());
        return false;
      }
      params->SetInt8(spec->id, static_cast<signed char>(row), 0);
      AddFeature(params, spec->feature);
      return true;
    }
    case Action::Capability: {
      const int row = RowOf(spec->table, value);
      const bool none = spec->noneAllowed && value == kNone;
      const int bits = Int32Or0(params, spec->id) | (row > 0 ? 1 << (row - 1) : 0);
      params->SetInt32(spec->id, bits, 0);
      AddFeature(params, spec->feature);
      if (row == 0 && !none) {
        LogMessage(LOG_ERROR, nullptr, "we found an unsupported value for %s: '%s'", spec->subject, value.c_str());
        return false;
      }
      return true;
    }
    case Action::Integer:
    case Action::NUpDefault:
    case Action::NUpCapability: {
      int number = 0;
      int error = 0;
      if (!ParseInteger(value, number, error)) {
        LogMessage(LOG_ERROR, nullptr, "%s does not appear to be a valid integer: '%s' (%s: %i; errno: %d)",
                   spec->subject, value.c_str(), spec->action == Action::NUpDefault ? "integer" : "unused integer",
                   number, error);
        return false;
      }
      if (spec->action == Action::Integer) {
        params->SetInt32(spec->id, number, 0);
        AddFeature(params, spec->feature);
        return true;
      }
      const int row = PagesRow(number);
      if (row == 0) {
        LogMessage(LOG_ERROR, nullptr,
                   spec->action == Action::NUpDefault ? "we found an unsupported value for NUpDefault: '%s'"
                                                      : "we found an unsupported value for NUpPossibilities: '%s'",
                   value.c_str());
        return false;
      }
      if (spec->action == Action::NUpDefault) {
        params->SetInt8(spec->id, static_cast<signed char>(row), 0);
      } else {
        params->SetInt32(spec->id, Int32Or0(params, spec->id) | 1 << (row - 1), 0);
      }
      AddFeature(params, spec->feature);
      return true;
    }
  }
  return false;
}
