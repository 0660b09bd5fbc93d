#include "jobs/protocol/JobHeader.h"

#include <algorithm>

#include "jobs/protocol/ProtoDefs.h"
#include "platform/print/JobName.h"
#include "platform/text/TextConv.h"

namespace {

// The NUL-terminated text at `offset` inside the first `size` bytes; FALSE when the offset or
// the terminator lies outside.
BOOL TextInside(const BYTE* block, std::size_t size, std::size_t offset, std::string& out) {
  if (offset >= size) {
    return FALSE;
  }
  const BYTE* begin = block + offset;
  const BYTE* end = block + size;
  const BYTE* nul = std::find(begin, end, BYTE{0});
  if (nul == end) {
    return FALSE;
  }
  out.assign(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin));
  return TRUE;
}

bool IsValidUtf8(const std::string& text) {
  // Conversion replaces every invalid sequence, so only valid text comes back unchanged.
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text)) == text;
}

CJobHeader ReadJobHeader(const BYTE* data, std::size_t size) {
  CJobHeader header;
  header.size = static_cast<WORD>(size);
  header.flags = GetLe16(data + 2);
  const WORD userOffset = GetLe16(data + 4);
  const WORD documentOffset = GetLe16(data + 6);
  const BOOL v2 = userOffset >= JOBINFO_V2_USER_OFFSET;
  if (v2 && size < JOBINFO_V2_MIN_SIZE) {
    return header;
  }
  header.valid = TRUE;
  header.document = kDefaultJobDocument;
  std::string text;
  if (userOffset != 0) {
    if (TextInside(data, size, userOffset, text)) {
      header.user = platform::AnsiToUtf8(text);
      header.hasUser = TRUE;
    } else {
      header.notes.push_back({CJobHeaderNote::kAnsiUserUnreadable, TRUE, userOffset});
    }
  }
  if (documentOffset != 0) {
    if (TextInside(data, size, documentOffset, text)) {
      header.document = platform::AnsiToUtf8(text);
    } else {
      header.notes.push_back({CJobHeaderNote::kAnsiDocumentUnreadable, FALSE, documentOffset});
    }
  }
  if (!v2) {
    return header;
  }
  // JOBINFO_V2: the UTF-8 names, when present, replace the 8-bit ones.
  struct Utf8Name {
    WORD offset;
    BOOL user;
  };
  const Utf8Name names[] = {{GetLe16(data + 14), FALSE}, {GetLe16(data + 12), TRUE}};
  for (const Utf8Name& name : names) {
    if (name.offset == 0) {
      continue;
    }
    if (name.offset >= size) {
      header.notes.push_back({CJobHeaderNote::kUtf8Beyond, name.user, name.offset});
      continue;
    }
    if (!TextInside(data, size, name.offset, text)) {
      // A name must end inside the header; one that does not is not taken.
      header.notes.push_back({CJobHeaderNote::kUtf8Exceeds, name.user, name.offset});
      continue;
    }
    if (text.empty()) {
      header.notes.push_back({CJobHeaderNote::kUtf8Empty, name.user, name.offset});
      continue;
    }
    // Only a valid name replaces the 8-bit one.
    if (!IsValidUtf8(text)) {
      header.notes.push_back({CJobHeaderNote::kUtf8Invalid, name.user, name.offset, platform::CleanJobName(text)});
      continue;
    }
    if (name.user) {
      header.user = text;
      header.hasUser = TRUE;
    } else {
      header.document = text;
    }
  }
  return header;
}

}  // namespace

CJobHeader ParseJobHeader(const BYTE* data, std::size_t size) {
  CJobHeader header = ReadJobHeader(data, size);
  header.document = platform::CleanJobName(header.document);
  if (header.document.empty()) header.document = kDefaultJobDocument;
  if (header.hasUser) {
    header.user = platform::CleanJobName(header.user);
    if (header.user.empty()) header.user = platform::kAnonymousJobUser;
  }
  return header;
}
