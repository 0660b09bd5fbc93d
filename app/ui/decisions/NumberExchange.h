// The number fields of the settings dialogs: reading a control's text as a number, its range,
// and writing a number back. A failure names the prompt to show.
#pragma once

#include <optional>
#include <string>

#include "platform/text/WinTypes.h"

constexpr UINT IDS_ENTER_INTEGER = 61712;
constexpr UINT IDS_ENTER_INTEGER_RANGE = 61714;
constexpr UINT IDS_ENTER_POSITIVE_INTEGER = 61719;

struct NumberField {
  bool isSigned = false;
  // Inclusive bounds; none: any value of the type (a 32-bit long, signed or unsigned).
  std::optional<long long> min;
  std::optional<long long> max;
};

struct NumberRead {
  bool ok = false;
  long long value = 0;
  // On failure: the prompt (61712 or 61719 for a text that is no number, 61714 for a number out
  // of range), its text and the box type (no icon, or the warning icon for the range).
  UINT promptId = 0;
  std::string prompt;
  UINT boxType = 0;
};

// At most the first 31 characters of `text` are read; blanks and tabs around the number are
// allowed; a signed field takes a leading '-', an unsigned one does not; anything else fails.
NumberRead ReadNumberField(const std::string& text, const NumberField& field);
// "%lu" for unsigned fields, "%d" for signed ones.
std::string FormatNumberField(long long value, bool isSigned);
// Prompt 61714 with the bounds written as "%ld" (signed) or "%lu" (unsigned).
std::string FormatRangePrompt(long long min, long long max, bool isSigned);
