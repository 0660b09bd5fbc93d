/*
 * Writes and reads a tagged binary stream of little-endian integers, length-prefixed strings and
 * object references. Both directions keep an index table whose entry 0 is a placeholder for the
 * null tag. A class takes the next index the first time its name appears, each object the index
 * after that, and later references name those indices instead of repeating the class. The reader
 * accepts only the listed class names, bounds counts, string lengths and table size, and keeps
 * only the first error. A Truncated error remembers the input length it needed, so that after
 * Extend supplies a longer buffer, ResumeAt can restart from an earlier Mark.
 */
#include "foundation/archive/Archive.h"

#include <cstring>

#include "platform/text/TextConv.h"

namespace {

constexpr std::uint16_t kNullTag = 0;
constexpr std::uint16_t kNewClassTag = 0xFFFF;
constexpr std::uint16_t kClassTag = 0x8000;
constexpr std::uint16_t kBigObjectTag = 0x7FFF;
constexpr std::uint32_t kBigClassTag = 0x80000000u;
constexpr std::uint16_t kUnicodeMarker = 0xFFFE;
// The longest class name a reader takes; the known ones have at most 14 characters.
constexpr std::uint16_t kMaxClassName = 64;

constexpr const char* kKnownClasses[] = {"CConfiguration", "CQVConnInfo", "CQVModVer", "CPrinterInfo",
                                         "CExternModul"};

}  // namespace

// Entry 0 stands for the null tag, so real classes and objects start at index 1.
CArchive::CArchive() : m_storing(true) { m_index.emplace_back(); }

CArchive::CArchive(std::string_view bytes) : m_storing(false) {
  m_index.emplace_back();
  Extend(bytes);
}

void CArchive::Extend(std::string_view bytes) {
  m_in = bytes;
  // Resetting to None lets the size error replace an earlier Truncated one, since SetError only
  // fills an empty slot; a Malformed error already present stays.
  if (bytes.size() > kMaxArchiveBytes && m_error != Error::Malformed) {
    m_error = Error::None;  // no more bytes make this one whole
    SetError(Error::Malformed, "the archive has " + std::to_string(bytes.size()) + " bytes, more than " +
                                   std::to_string(kMaxArchiveBytes));
  }
}

bool CArchive::ResumeAt(const Mark& mark) {
  // Only a Truncated error whose needed length the current input now covers can be resumed, and
  // the mark may not lie beyond the position or table size already reached.
  if (m_error != Error::Truncated || m_in.size() < m_needed || mark.pos > m_pos || mark.entries > m_index.size()) {
    return false;
  }
  m_pos = mark.pos;
  // Cutting the table back drops the entries read after the mark, so they are added again when
  // those bytes are read a second time.
  m_index.resize(mark.entries);
  m_classCount = mark.classes;
  m_error = Error::None;
  m_errorText.clear();
  return true;
}

bool CArchive::IsKnownClass(std::string_view name) {
  for (const char* known : kKnownClasses) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

// The first error wins, so failures that follow from it keep its text instead of replacing it.
void CArchive::SetError(Error error, const std::string& message) {
  if (m_error == Error::None) {
    m_error = error;
    m_errorText = message;
  }
}

// Lowest byte first: 0x1234 written with 2 bytes appends 0x34, then 0x12.
void CArchive::WriteLe(std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    m_out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

void CArchive::WriteInt(std::int32_t value) { WriteLe(static_cast<std::uint32_t>(value), 4); }

void CArchive::WriteWord(std::uint16_t value) { WriteLe(value, 2); }

// Every string is written as UTF-16: a 0xFF byte and the 0xFFFE marker, then the count of UTF-16
// units in the shortest form that fits. For example, 300 units give FF FE FF, then FF 2C 01, then
// 600 bytes of text.
void CArchive::WriteString(std::string_view text) {
  const std::string utf16 = platform::Utf8ToUtf16LeBytes(text, false);
  const std::uint64_t chars = utf16.size() / 2;
  m_out.push_back('\xFF');
  WriteWord(kUnicodeMarker);
  if (chars < 0xFF) {
    WriteLe(chars, 1);
  } else if (chars < 0xFFFE) {
    m_out.push_back('\xFF');
    WriteWord(static_cast<std::uint16_t>(chars));
  } else if (chars < 0xFFFFFFFFu) {
    m_out.push_back('\xFF');
    WriteWord(0xFFFF);
    WriteLe(chars, 4);
  } else {
    m_out.push_back('\xFF');
    WriteWord(0xFFFF);
    WriteLe(0xFFFFFFFFu, 4);
    WriteLe(chars, 8);
  }
  m_out += utf16;
}

// An index below 0x7FFF fits in one word, with bit 15 marking a class; a larger one writes 0x7FFF
// and then 32 bits, with bit 31 marking a class.
void CArchive::WriteIndexTag(std::uint32_t index, bool isClass) {
  if (index < kBigObjectTag) {
    WriteWord(static_cast<std::uint16_t>(isClass ? (kClassTag | index) : index));
  } else {
    WriteWord(kBigObjectTag);
    WriteLe(isClass ? (kBigClassTag | index) : index, 4);
  }
}

// A class already in the table is referenced by its index; otherwise its schema and name are
// written once and it takes the next index. Either way the object takes the index after that, the
// same numbering the reader assigns.
void CArchive::WriteNewObjectRef(const char* className, unsigned schema) {
  std::uint32_t classIndex = 0;
  for (std::uint32_t i = 1; i < m_index.size(); ++i) {
    if (m_index[i].isClass && m_index[i].name == className) {
      classIndex = i;
      break;
    }
  }
  if (classIndex != 0) {
    WriteIndexTag(classIndex, true);
  } else {
    WriteWord(kNewClassTag);
    WriteWord(static_cast<std::uint16_t>(schema));
    const std::size_t length = std::strlen(className);
    WriteWord(static_cast<std::uint16_t>(length));
    m_out.append(className, length);
    classIndex = static_cast<std::uint32_t>(m_index.size());
    m_index.push_back({true, 0, className, schema});
  }
  m_index.push_back({false, classIndex, {}, 0});
}

bool CArchive::Need(std::size_t bytes) {
  if (m_error != Error::None) {
    return false;
  }
  if (m_in.size() - m_pos < bytes) {
    // m_needed is the whole input length this read would require; ResumeAt compares it with the
    // size of the extended input.
    m_needed = m_pos + bytes;
    SetError(Error::Truncated, "the archive ends after " + std::to_string(m_in.size()) + " bytes");
    return false;
  }
  return true;
}

bool CArchive::ReadLe(std::uint64_t& value, int bytes) {
  if (!Need(static_cast<std::size_t>(bytes))) {
    return false;
  }
  value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_in[m_pos + i])) << (8 * i);
  }
  m_pos += static_cast<std::size_t>(bytes);
  return true;
}

bool CArchive::ReadInt(std::int32_t& value) {
  std::uint64_t v = 0;
  if (!ReadLe(v, 4)) {
    return false;
  }
  value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

bool CArchive::ReadWord(std::uint16_t& value) {
  std::uint64_t v = 0;
  if (!ReadLe(v, 2)) {
    return false;
  }
  value = static_cast<std::uint16_t>(v);
  return true;
}

// A length byte of 0xFF escapes to a 16-bit length, 0xFFFF to a 32-bit one and 0xFFFFFFFF to a
// 64-bit one. The 0xFFFE word marks UTF-16 and restarts the length, and it is accepted only once.
// For example, 05 gives 5 narrow characters and FF FE FF 05 gives 5 wide ones.
bool CArchive::ReadStringLength(std::uint64_t& length, bool& wide) {
  wide = false;
  for (;;) {
    std::uint64_t v = 0;
    if (!ReadLe(v, 1)) {
      return false;
    }
    if (v < 0xFF) {
      length = v;
      return true;
    }
    if (!ReadLe(v, 2)) {
      return false;
    }
    if (v == kUnicodeMarker) {
      if (wide) {
        SetError(Error::Malformed, "a string carries its UTF-16 marker twice");
        return false;
      }
      wide = true;
      continue;
    }
    if (v < 0xFFFF) {
      length = v;
      return true;
    }
    if (!ReadLe(v, 4)) {
      return false;
    }
    if (v < 0xFFFFFFFFu) {
      length = v;
      return true;
    }
    return ReadLe(length, 8);
  }
}

bool CArchive::ReadString(std::string& text, std::size_t maxChars) {
  std::uint64_t chars = 0;
  bool wide = false;
  if (!ReadStringLength(chars, wide)) {
    return false;
  }
  // The limit is checked before the text bytes are asked for, so a huge declared length fails as
  // Malformed, not as Truncated.
  if (chars > maxChars) {
    SetError(Error::Malformed, "a string of " + std::to_string(chars) + " characters, more than " +
                                   std::to_string(maxChars));
    return false;
  }
  const std::size_t bytes = static_cast<std::size_t>(chars) * (wide ? 2 : 1);
  if (!Need(bytes)) {
    return false;
  }
  const char* data = m_in.data() + m_pos;
  // Narrow text is taken as ANSI and converted, so the result is UTF-8 either way.
  text = wide ? platform::Utf16LeBytesToUtf8(data, bytes, false)
              : platform::AnsiToUtf8(std::string_view(data, bytes));
  m_pos += bytes;
  return true;
}

bool CArchive::ReadCount(std::int32_t& count, std::int32_t limit, const char* what) {
  if (!ReadInt(count)) {
    return false;
  }
  // A count read as negative from the signed int is rejected as well.
  if (count < 0 || count > limit) {
    SetError(Error::Malformed, std::string("the ") + what + " count " + std::to_string(count) +
                                   " lies outside 0.." + std::to_string(limit));
    return false;
  }
  return true;
}

bool CArchive::AddEntry(const IndexEntry& entry) {
  // Entry 0 is counted neither as a class nor as an object, so objects number size - 1 -
  // m_classCount; classes and objects have separate limits.
  if (entry.isClass ? m_classCount >= kMaxClasses : m_index.size() - 1 - m_classCount >= kMaxObjects) {
    SetError(Error::Malformed, std::string("more than ") +
                                   std::to_string(entry.isClass ? kMaxClasses : kMaxObjects) +
                                   (entry.isClass ? " classes" : " objects") + " in the archive");
    return false;
  }
  if (entry.isClass) {
    ++m_classCount;
  }
  m_index.push_back(entry);
  return true;
}

bool CArchive::AcceptClass(std::uint32_t classIndex, const char* expected, ObjectRef& ref) {
  // Index 0, an index past the table and an object entry are all refused as class references.
  if (classIndex == 0 || classIndex >= m_index.size() || !m_index[classIndex].isClass) {
    SetError(Error::Malformed, "a class reference to index " + std::to_string(classIndex) +
                                   ", which is no class");
    return false;
  }
  if (m_index[classIndex].name != expected) {
    SetError(Error::Malformed, "an object of class \"" + m_index[classIndex].name + "\" where \"" + expected +
                                   "\" belongs");
    return false;
  }
  const unsigned schema = m_index[classIndex].schema;
  // The new object takes the next index, which later Existing references name.
  if (!AddEntry({false, classIndex, {}, 0})) {
    return false;
  }
  ref.kind = ObjectRef::New;
  ref.schema = schema;
  ref.index = static_cast<std::uint32_t>(m_index.size() - 1);
  return true;
}

bool CArchive::ReadObjectRef(const char* expected, ObjectRef& ref) {
  ref = ObjectRef();
  std::uint16_t tag = 0;
  if (!ReadWord(tag)) {
    return false;
  }
  // A null tag succeeds with ref left as default-constructed.
  if (tag == kNullTag) {
    return true;
  }
  if (tag == kNewClassTag) {
    std::uint16_t schema = 0;
    std::uint16_t length = 0;
    if (!ReadWord(schema) || !ReadWord(length)) {
      return false;
    }
    // The name length is bounded before its bytes are asked for.
    if (length > kMaxClassName) {
      SetError(Error::Malformed, "a class name of " + std::to_string(length) + " characters");
      return false;
    }
    if (!Need(length)) {
      return false;
    }
    std::string name(m_in.substr(m_pos, length));
    m_pos += length;
    // A name outside the known list fails here. A known name that differs from expected fails
    // afterwards in AcceptClass.
    if (!IsKnownClass(name)) {
      SetError(Error::Malformed, "the unknown class \"" + platform::AnsiToUtf8(name) + "\"");
      return false;
    }
    if (!AddEntry({true, 0, name, schema})) {
      return false;
    }
    // The class and its object are added in the same step, so a class at index n has its first
    // object at n + 1.
    return AcceptClass(static_cast<std::uint32_t>(m_index.size() - 1), expected, ref);
  }
  std::uint32_t index = tag;
  bool isClass = (tag & kClassTag) != 0;
  // For example, tag 0x8003 names class 3 and 0x0005 names object 5; 0x7FFF reads 32 more bits,
  // where 0x80000009 names class 9.
  if (tag == kBigObjectTag) {
    std::uint64_t big = 0;
    if (!ReadLe(big, 4)) {
      return false;
    }
    isClass = (big & kBigClassTag) != 0;
    index = static_cast<std::uint32_t>(big & ~kBigClassTag);
  } else if (isClass) {
    index = tag & ~kClassTag;
  }
  if (isClass) {
    return AcceptClass(index, expected, ref);
  }
  // An existing reference must name an object entry already in the table, and that object's class
  // must be the expected one.
  if (index >= m_index.size() || m_index[index].isClass) {
    SetError(Error::Malformed, "an object reference to index " + std::to_string(index) +
                                   ", which is no object read before");
    return false;
  }
  if (m_index[m_index[index].classIndex].name != expected) {
    SetError(Error::Malformed, "a reference to an object of class \"" +
                                   m_index[m_index[index].classIndex].name + "\" where \"" + expected +
                                   "\" belongs");
    return false;
  }
  // An Existing reference adds no entry and leaves schema at its default.
  ref.kind = ObjectRef::Existing;
  ref.index = index;
  return true;
}
