/*
 * Parses and formats the dialogs' 32-bit number fields. ReadNumberField strips blanks, reads the
 * digits with an overflow clamp and checks the optional bounds, choosing a prompt and a box type
 * on failure. FormatRangePrompt fills the range prompt's %1 and %2 with the bounds.
 */
#include "app/ui/decisions/NumberExchange.h"

#include <cstdint>

#include "app/ui/decisions/BoxTypes.h"
#include "foundation/text/StringTable.h"

namespace {

constexpr std::size_t kMaxNumberText = 31;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string FormatBound(long long value, bool isSigned) {
  // The bounds are cast to 32 bits first, so they print as a signed or unsigned 32-bit value.
  return isSigned ? std::to_string(static_cast<std::int32_t>(value))
                  : std::to_string(static_cast<std::uint32_t>(value));
}

}  // namespace

std::string FormatRangePrompt(long long min, long long max, bool isSigned) {
  std::string text = LoadResString(IDS_ENTER_INTEGER_RANGE);
  const std::string bounds[2] = {FormatBound(min, isSigned), FormatBound(max, isSigned)};
  for (int i = 0; i < 2; ++i) {
    const std::string marker = "%" + std::to_string(i + 1);
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      // Only the first occurrence of each marker is replaced; a missing marker leaves the text
      // unchanged.
      text.replace(at, marker.size(), bounds[i]);
    }
  }
  return text;
}

std::string FormatNumberField(long long value, bool isSigned) { return FormatBound(value, isSigned); }

NumberRead ReadNumberField(const std::string& text, const NumberField& field) {
  NumberRead result;
  const std::string input = text.substr(0, kMaxNumberText);
  std::size_t pos = 0;
  while (pos < input.size() && IsBlank(input[pos])) {
    ++pos;
  }
  bool negative = false;
  // An unsigned field leaves the '-' in place, so no digit follows and the read fails.
  if (pos < input.size() && input[pos] == '-' && field.isSigned) {
    negative = true;
    ++pos;
  }
  // A negative signed value may reach 2147483648, so -2147483648 is accepted.
  const long long limit = field.isSigned ? (negative ? 2147483648LL : 2147483647LL) : 4294967295LL;
  long long value = 0;
  bool digits = false;
  bool overflow = false;
  while (pos < input.size() && input[pos] >= '0' && input[pos] <= '9') {
    digits = true;
    value = value * 10 + (input[pos] - '0');
    // The clamp keeps value at most limit, so value*10+9 cannot overflow long long on the next
    // digit.
    if (value > limit) {
      overflow = true;
      value = limit;
    }
    ++pos;
  }
  while (pos < input.size() && IsBlank(input[pos])) {
    ++pos;
  }
  if (!digits || overflow || pos != input.size()) {
    result.promptId = field.isSigned ? IDS_ENTER_INTEGER : IDS_ENTER_POSITIVE_INTEGER;
    result.prompt = LoadResString(result.promptId);
    result.boxType = MB_OK;
    return result;
  }
  result.value = negative ? -value : value;
  if ((field.min && result.value < *field.min) || (field.max && result.value > *field.max)) {
    // An unset bound is shown as the type's extreme: an unsigned field with only max 100 and the
    // text 200 gives a prompt of 0 and 100.
    const long long min = field.min.value_or(field.isSigned ? -2147483648LL : 0);
    const long long max = field.max.value_or(field.isSigned ? 2147483647LL : 4294967295LL);
    result.promptId = IDS_ENTER_INTEGER_RANGE;
    result.prompt = FormatRangePrompt(min, max, field.isSigned);
    result.boxType = MB_ICONWARNING;
    return result;
  }
  result.ok = true;
  return result;
}
