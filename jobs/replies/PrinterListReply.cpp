/*
 * Serializes the printer-list reply: BuildPrinterIdList reserves an 8-byte header, lets
 * WritePrinterListEntry append one entry per listed record, and then fills in the header. Each
 * entry is a fixed block whose last two bytes give, little-endian, the length of the variable tail
 * that follows it. The UTF-16 form puts a 16-bit ID first and the class after it. The 8-bit form
 * puts the ID as decimal text in the first 12 bytes and the class after that.
 */
#include "jobs/replies/PrinterListReply.h"

#include <cstdio>
#include <cstring>

#include "foundation/log/DebugLog.h"
#include "foundation/text/ConvString.h"
#include "jobs/protocol/ProtoDefs.h"
#include "printers/list/PrinterNames.h"
#include "platform/text/TextConv.h"

namespace {

// UTF-16 block: 2 ID bytes, 14 class bytes, 2 zero bytes and the length, making 20. 8-bit block:
// 12 ID bytes, 7 class bytes, 1 zero byte and the length, making 22.
constexpr std::size_t kWideFixed = 20;
constexpr std::size_t kAnsiFixed = 22;
constexpr std::size_t kClassChars = 7;

void Append(std::vector<BYTE>& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The first `units` UTF-16 units of `text`, not splitting a surrogate pair.
std::u16string CutUtf16(std::u16string text, std::size_t units) {
  if (text.size() > units) {
    // If the last kept unit is a high surrogate, it is dropped too: cutting "ab" plus one emoji (4
    // units) at 3 keeps "ab".
    if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) {
      --units;
    }
    text.resize(units);
  }
  return text;
}

// The first `bytes` bytes of UTF-8 `text`, not splitting a character.
std::string CutUtf8(std::string text, std::size_t bytes) {
  if (text.size() > bytes) {
    // Backs up while the byte at the cut is a continuation byte (10xxxxxx): cutting "abcdefé" (8
    // bytes) at 7 lands inside é and keeps "abcdef".
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
      --bytes;
    }
    text.resize(bytes);
  }
  return text;
}

// The 8-bit copy of `text`'s current text, within its buffer; false when there is none.
bool MultiByte(CConvString& text, std::string& out) {
  const char* bytes = text.GetMultiByte();
  if (bytes == nullptr) {
    return false;
  }
  // strnlen bounds the copy by the buffer size, so bytes without a terminator inside the buffer
  // are cut there.
  out.assign(bytes, strnlen(bytes, text.GetBufferSize()));
  return true;
}

}  // namespace

BOOL WritePrinterListEntry(std::vector<BYTE>* file, const char* name, const char* printerClass,
                           const char* driver, int printerId, UINT* count, BOOL wide) {
  if (file == nullptr || name == nullptr || printerClass == nullptr || driver == nullptr ||
      count == nullptr || *name == '\0') {
    return FALSE;
  }
  std::vector<BYTE> fixed;
  std::vector<BYTE> tail;
  if (wide) {
    fixed.resize(kWideFixed, 0);
    PutLe16(fixed.data(), static_cast<WORD>(printerId & 0xFFFF));
    const std::string cls =
        platform::Utf8ToUtf16LeBytes(platform::Utf16ToUtf8(CutUtf16(platform::Utf8ToUtf16(printerClass), kClassChars)), false);
    std::memcpy(fixed.data() + 2, cls.data(), cls.size());
    Append(tail, platform::Utf8ToUtf16LeBytes(name));
    Append(tail, platform::Utf8ToUtf16LeBytes(driver));
    tail.push_back(0);
    tail.push_back(0);
  } else {
    fixed.resize(kAnsiFixed, 0);
    char id[12];
    // Any int fits as decimal text: "-2147483648" is 11 characters plus the NUL, which fills id
    // and the 12-byte field.
    std::snprintf(id, sizeof(id), "%d", printerId);
    std::memcpy(fixed.data(), id, std::strlen(id));
    // The 8-bit form carries its texts in UTF-8.
    CConvString text(printerClass, CP_UTF8);
    std::string bytes;
    if (!MultiByte(text, bytes)) {
      return FALSE;
    }
    const std::string cls = CutUtf8(bytes, kClassChars);
    std::memcpy(fixed.data() + 12, cls.data(), cls.size());
    for (const char* part : {name, driver}) {
      text.Assign(part);
      if (!MultiByte(text, bytes)) {
        return FALSE;
      }
      // Each text keeps its NUL (size + 1), and one more zero ends the tail: "P1" and "drv" give
      // "P1\0drv\0\0", 8 bytes.
      Append(tail, std::string_view(bytes.c_str(), bytes.size() + 1));
    }
    tail.push_back(0);
  }
  // The length field holds 16 bits, so an entry with a longer tail is dropped and count stays
  // unchanged.
  if (tail.size() > 0xFFFF) {
    LogMessage(LOG_ERROR, "Proto", "Printer %s left out of the printer list: name too long", name);
    return FALSE;
  }
  PutLe16(fixed.data() + fixed.size() - 2, static_cast<WORD>(tail.size()));
  file->insert(file->end(), fixed.begin(), fixed.end());
  file->insert(file->end(), tail.begin(), tail.end());
  ++*count;
  return TRUE;
}

std::vector<BYTE> BuildPrinterIdList(const std::vector<PrinterListRecord>& printers,
                                     std::string_view currentPrinterName, BOOL wide) {
  // The reserve only avoids regrowth; entries of any size still work.
  std::vector<BYTE> file(8, 0);
  file.reserve(8 + printers.size() * 96);
  UINT count = 0;
  int currentId = -1;
  for (const PrinterListRecord& p : printers) {
    // An empty current name means "no current printer"; it must not pick a nameless record.
    if (!currentPrinterName.empty() && PrinterNamesEqualUnicodeNoCase(p.name, currentPrinterName)) {
      currentId = p.printerId;
    }
    // The ID is taken before the enabled test, so the matching record is written even when
    // disabled; a later match replaces the header ID.
    if (p.enabled || p.printerId == currentId) {
      // A failed entry is skipped here; count only counts entries actually written.
      WritePrinterListEntry(&file, p.name.c_str(), p.printerClass.c_str(), p.driver.c_str(),
                            p.printerId, &count, wide);
    }
  }
  // Bytes 0-3 hold the size of everything after them, 4-5 the entries written, and 6-7 the current
  // ID's low 16 bits, so -1 becomes 0xFFFF.
  PutLe32(file.data(), static_cast<DWORD>(file.size() - 4));
  PutLe16(file.data() + 4, static_cast<WORD>(count));
  PutLe16(file.data() + 6, static_cast<WORD>(currentId & 0xFFFF));
  return file;
}
