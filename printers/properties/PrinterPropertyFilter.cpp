// Cutting a stored full printer-properties entry down to what one request asks for.
#include <new>
#include <stdexcept>
#include <string>

#include "foundation/config/StdException.h"
#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"
#include "printers/properties/EntryWriter.h"
#include "printers/properties/PrinterProperty.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

// Module name that every log line in this file carries.
const char kModule[] = "PrinterProperty";

// A parameter of the set, named by the id and type pair that CParamSet::Remove takes.
struct ParamRef {
  BYTE id;
  BYTE type;
};

// A capability group: the request byte that keeps it, its "AvailableCapabilities" bits and the
// parameters removed with it.
struct CapabilityGroup {
  int requestByte;
  int bits;
  std::vector<ParamRef> params;
};

// requestByte indexes PropsRequest through operator[]: 3 is CapBit2, 4 SecurePrint, 5 Punch, 6
// Staple, 7 Bind, 8 NUp. A group's bits and parameters survive only when that flag is nonzero.
const CapabilityGroup kGroups[] = {
    {4, 0x1, {}},
    {3, 0x2, {}},
    {5, 0x4, {{4, PT_INT32}, {2, PT_INT8}}},
    {6, 0x8 | 0x40 | 0x80, {{6, PT_INT32}, {4, PT_INT8}, {8, PT_INT32}, {2, PT_INT16}}},
    {7, 0x10 | 0x100, {{10, PT_INT32}, {6, PT_INT8}, {12, PT_INT32}, {14, PT_INT32}, {16, PT_INT32}}},
    {8, 0x20 | 0x200, {{18, PT_INT32}, {8, PT_INT8}, {20, PT_INT32}, {10, PT_INT8}}},
};

// Passed whole to CParamSet::Validate once filtering is done; the filtered set must pass it, or
// GetClearCapabilitiesString fails.
const ParamValidationRecord kCapabilityValidation[] = {
    {0x12, 1, 0}, {0x22, 0, 0}, {0x10, 0, 0}, {0x60, 0, 0}, {0x70, 0, 0}, {0x32, 0, 0},
    {0x20, 0, 0}, {0x42, 0, 0}, {0x11, 0, 0}, {0x52, 0, 0}, {0x30, 0, 0}, {0x62, 0, 0},
    {0x72, 0, 0}, {0x82, 0, 0}, {0x92, 0, 0}, {0x40, 0, 0}, {0xA2, 0, 0}, {0x50, 0, 0},
};

// Four zero bytes: the form every skipped, missing or empty section takes in the output.
void WriteEmptySection(CAdvMemFile& out) { WriteUtf16(out, std::u16string_view(u"\0\0", 2)); }

// The next section from `pos`: its characters up to the first pair of NULs (or the end of the
// buffer); `pos` moves past the pair.
std::u16string_view NextSection(std::u16string_view& rest) {
  // Example: rest "a\0b\0\0c" gives the section "a\0b" and leaves "c". With no NUL pair, the whole
  // of rest is returned and rest becomes empty, because remove_prefix is capped at its size.
  std::size_t end = 0;
  while (end < rest.size() && !(rest[end] == u'\0' && end + 1 < rest.size() && rest[end + 1] == u'\0')) {
    ++end;
  }
  const std::u16string_view section = rest.substr(0, end);
  rest.remove_prefix(std::min(rest.size(), end + 2));
  return section;
}

// Copies a section's strings and closes it with two NULs (an empty section stays 4 zero bytes).
void CopySection(CAdvMemFile& out, std::u16string_view section) {
  // A section that starts with NUL carries no first string, so it is written in the empty form
  // instead of being copied.
  if (section.empty() || section.front() == u'\0') {
    WriteEmptySection(out);
    return;
  }
  WriteUtf16(out, section);
  // Only a section cut off by the end of the buffer can already end in one NUL. Otherwise one NUL
  // ends the last string and the second closes the section: "A\0B" becomes "A\0B\0\0".
  if (section.back() != u'\0') {
    WriteUtf16(out, std::u16string_view(u"\0", 1));
  }
  WriteUtf16(out, std::u16string_view(u"\0", 1));
}

}  // namespace

// Parses capsText into a new capability set and drops every group whose request flag is 0,
// clearing its bits in the available-capabilities value and removing its parameters. It then
// validates the set and writes it back as text. Example: bits 0x3F with only Punch at 0 become
// 0x3B, and parameters 4 and 2 are removed. Failures caught here return FALSE; a CStdException is
// logged and bad_alloc is not.
BOOL CPrinterProperty::GetClearCapabilitiesString(std::u16string_view capsText, const PropsRequest& request,
                                                  std::u16string& out) {
  try {
    return ConvertStdExceptions([&]() -> BOOL {
      std::unique_ptr<CParamSet> set = CreateCapabilitySet();
      std::u16string_view pos = capsText;
      set->FromTextEx(pos, FALSE);
      int bits = set->GetInt32(kAvailableCapabilitiesId, 0);
      for (const CapabilityGroup& group : kGroups) {
        if (request[group.requestByte] == 0) {
          bits &= ~group.bits;
          for (const ParamRef& param : group.params) {
            set->Remove(param.id, param.type, 0);
          }
        }
      }
      // Written back after the removals so that the stored bits describe only the groups whose
      // parameters remain.
      set->SetInt32(kAvailableCapabilitiesId, bits, 0);
      if (!set->Validate(kCapabilityValidation, std::size(kCapabilityValidation))) {
        throw std::logic_error("CPrinterCapabilities_Bitmasks did not validate.");
      }
      // Cleared only after validation has passed, so on failure out keeps what it held.
      out.clear();
      set->ToTextEx(out, FALSE);
      return TRUE;
    });
  } catch (const CStdException& e) {
    LogMessage(LOG_ERROR, kModule, "exception in GetClearCapabilitiesString: %s", e.what());
    return FALSE;
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

// Rewrites a stored entry into out for one request: the 12-byte header with its version replaced,
// then six sections, each either copied or written empty. An empty entry returns FALSE before out
// is touched; an entry shorter than the header returns FALSE after out has been closed.
BOOL CPrinterProperty::CopyFiltered(const CAdvMemFile& entry, CAdvMemFile& out, const PropsRequest& request) {
  if (entry.GetLength() == 0) {
    return FALSE;
  }
  out.Close();
  if (entry.GetLength() < 12) {
    LogMessage(LOG_ERROR, kModule, "Reading printer props from mem stream failed.");
    return FALSE;
  }
  const BYTE* data = entry.GetData();
  // Header bytes 0-3 and 8-11 are copied as they are; bytes 4-7 become kPropsEntryVersion.
  out.Write(data, 4);
  const BYTE version[4] = {static_cast<BYTE>(kPropsEntryVersion), 0, 0, 0};
  out.Write(version, 4);
  out.Write(data + 8, 4);

  std::u16string buffer;
  try {
    // The body is read as little-endian UTF-16; the halving drops an odd trailing byte, so a
    // 17-byte entry yields 2 characters.
    buffer.resize((entry.GetLength() - 12) / 2);
  } catch (const std::bad_alloc&) {
    LogMessage(LOG_ERROR, kModule, "Initialization of temporary buffer failed.");
    return FALSE;
  }
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<char16_t>(data[12 + 2 * i] | data[13 + 2 * i] << 8);
  }

  std::u16string_view rest = buffer;
  for (int i = 0; i < 3; ++i) {
    // Every section is consumed even when it is written empty, so the sections after it stay
    // aligned. left separates a section missing from the data from one that is present but empty.
    const bool left = !rest.empty();
    const std::u16string_view section = NextSection(rest);
    if (request.EmptyProps != 0 || !left) {
      WriteEmptySection(out);
    } else {
      CopySection(out, section);
    }
  }
  // The comment and colour sections are copied only for a flag of exactly 1; any other value
  // writes them empty.
  for (const BYTE wanted : {request.Comments, request.Color}) {
    const std::u16string_view section = NextSection(rest);
    if (wanted == 1) {
      CopySection(out, section);
    } else {
      WriteEmptySection(out);
    }
  }

  bool wantsCaps = false;
  // Indexes 3 to 8 are the capability flags; any one of them at exactly 1 asks for the capability
  // section.
  for (int i = 3; i <= 8; ++i) {
    wantsCaps = wantsCaps || request[i] == 1;
  }
  std::u16string filtered;
  if (!rest.empty() && wantsCaps) {
    // The section's items with the terminating empty item.
    std::u16string caps(NextSection(rest));
    caps.append(2, u'\0');
    if (GetClearCapabilitiesString(caps, request, filtered)) {
      // The logged byte count includes one closing NUL; the preview stops at the first NUL, so it
      // shows only the first item.
      LogMessage(LOG_INFO, kModule, "Writing %d bytes of advanced caps starting with: %s",
                 static_cast<int>((filtered.size() + 1) * 2),
                 platform::Utf16ToUtf8(filtered.substr(0, filtered.find(u'\0'))).c_str());
      // An empty result takes the empty form; otherwise the text is followed by one more NUL.
      if (filtered.empty()) {
        WriteEmptySection(out);
      } else {
        WriteUtf16(out, filtered);
        WriteUtf16(out, std::u16string_view(u"\0", 1));
      }
    } else {
      LogMessage(LOG_ERROR, kModule, "GetClearCapabilitiesString failed");
      WriteEmptySection(out);
    }
  } else {
    WriteEmptySection(out);
  }

  PatchEntryLength(out);
  return TRUE;
}
