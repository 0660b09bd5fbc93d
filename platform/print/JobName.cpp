/*
 * Removes control characters from a job name and cuts it to the scheduler's byte limit.
 */
#include "platform/print/JobName.h"

#include "platform/text/TextConv.h"

namespace platform {

std::string CleanJobName(std::string_view name) {
  std::u16string units = Utf8ToUtf16(name);
  std::erase_if(units, [](char16_t unit) { return unit < 0x20 || (unit >= 0x7f && unit <= 0x9f); });
  std::string clean = Utf16ToUtf8(units);
  if (clean.size() > kMaxJobNameBytes) {
    std::size_t cut = kMaxJobNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80) --cut;
    clean.resize(cut);
  }
  return clean;
}

}  // namespace platform
