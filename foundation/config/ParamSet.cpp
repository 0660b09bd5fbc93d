/*
 * Encodes and decodes tagged parameters, each a one-byte tag of id (bits 3-7) and type (bits 0-2),
 * in two forms. The binary form is tag, optional length and little-endian payload; the UTF-16 text
 * form is NUL-terminated "hex tag,value" items. Scalars, strings and byte arrays are leaves, while
 * CParamSet owns a list of children and recurses into them for size, write, read, text and dump.
 * The parent drives reading: ReadChild and ReadChildText consume the tag, pick the class through
 * CreateParameter, then call the child's Read or FromText for the rest. A thread-local depth
 * counter bounds that recursion in both forms.
 */
#include "foundation/config/ParamSet.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "foundation/log/DebugLog.h"
#include "platform/text/TextConv.h"

namespace Quorvane::QVAutolink::Protocol {

namespace {

const char kTagTooLarge[] = "Specified tag value exceeds maximum.";
const char kSetTooLarge[] = "Parameter set exceeds maximum size.";
const char kValueTooLarge[] = "Parameter value exceeds maximum size.";
const char kNotFound[] = "Specified parameter not found in parameter set.";
const char kInvalidType[] = "Invalid parameter type found.";

// Every binary read and write throws on a short or failing stream.
void ThrowOnStreamError(std::ios& stream) {
  // Setting the mask also throws at once if the stream already has one of these bits set, so a
  // stream that failed earlier is refused before anything is read or written.
  stream.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
}

// Shifts run on the unsigned twin of T so they stay defined for negatives; the lowest byte goes
// first, e.g. WORD 0x1234 is written 34 12 and int -2 as FE FF FF FF.
template <typename T>
void WriteLe(std::ostream& out, T value) {
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] = static_cast<char>(v & 0xFF);
    v = static_cast<U>(v >> 8);
  }
  out.write(bytes, sizeof(T));
}

// Rebuilds the value from the last byte down to the first, the inverse of WriteLe: bytes 34 12
// read as a WORD give 0x1234. Every caller here sets the stream mask first, so a short read throws
// before the bytes are used.
template <typename T>
T ReadLe(std::istream& in) {
  using U = std::make_unsigned_t<T>;
  unsigned char bytes[sizeof(T)];
  in.read(reinterpret_cast<char*>(bytes), sizeof(T));
  U v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    v = static_cast<U>(v << 8 | bytes[i]);
  }
  return static_cast<T>(v);
}

// Lengths below 255 take one byte; 255 and up take the marker 0xFF and then a little-endian WORD,
// so 300 is written FF 2C 01, and exactly 255 needs the long form because a lone 0xFF would read
// as the marker.
void WriteLength(std::ostream& out, UINT length, const char* overflowMessage) {
  if (length > kMaxParamLength) {
    throw std::overflow_error(overflowMessage);
  }
  if (length < 255) {
    WriteLe<BYTE>(out, static_cast<BYTE>(length));
  } else {
    WriteLe<BYTE>(out, 0xFF);
    WriteLe<WORD>(out, static_cast<WORD>(length));
  }
}

UINT ReadLength(std::istream& in) {
  const BYTE first = ReadLe<BYTE>(in);
  // A first byte of 0xFF means the real length follows as a WORD; any other value is the length
  // itself, 0 to 254.
  return first == 0xFF ? ReadLe<WORD>(in) : first;
}

// Full binary size of a variable item: tag byte, one length byte and the data, or tag, marker, two
// length bytes and the data. For example, 10 data bytes give 12 and 300 give 304.
UINT SizeWithLength(UINT length) { return (length < 255 ? 2 : 4) + length; }

// Appends uppercase hex with no leading zeros, yet zero still yields "0". Digits are collected
// lowest first and then pushed in reverse, and 16 slots fit the widest 64-bit value; 42 gives
// "2A".
void AppendHex(std::u16string& out, unsigned long long value) {
  static const char digits[] = "0123456789ABCDEF";
  char16_t buffer[16];
  int n = 0;
  do {
    buffer[n++] = static_cast<char16_t>(digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (n > 0) {
    out.push_back(buffer[--n]);
  }
}

// Accepts either case; -1 marks any other character, which ParseHex takes as the end of the
// number.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Parses the hexadecimal number at the start of `pos` (leading blanks skipped) without consuming
// anything. Returns false when the number does not fit in `limit`.
bool ParseHex(std::u16string_view pos, unsigned long long limit, unsigned long long& value) {
  std::size_t i = 0;
  while (i < pos.size() && (pos[i] == u' ' || pos[i] == u'\t')) {
    ++i;
  }
  value = 0;
  for (; i < pos.size(); ++i) {
    const int d = HexDigit(pos[i]);
    if (d < 0) {
      break;
    }
    // The check runs before shifting: with limit 0xFFFFFFFF a ninth significant digit makes value
    // exceed limit >> 4 and fails instead of dropping high bits. No digits at all leaves value 0
    // and still succeeds.
    if (value > (limit >> 4) || (value << 4 | static_cast<unsigned>(d)) > limit) {
      return false;
    }
    value = value << 4 | static_cast<unsigned>(d);
  }
  return true;
}

// The characters up to the item's NUL (or the end of the text).
std::u16string_view ItemRest(std::u16string_view pos) {
  const std::size_t nul = pos.find(u'\0');
  return nul == std::u16string_view::npos ? pos : pos.substr(0, nul);
}

// Moves past the item's NUL (or to the end of the text).
void SkipItem(std::u16string_view& pos) {
  const std::size_t nul = pos.find(u'\0');
  pos.remove_prefix(nul == std::u16string_view::npos ? pos.size() : nul + 1);
}

// Every text item begins with its tag in hex and a comma; id 5 of type Int32 gives tag 0x2A and
// the prefix "2A,".
void AppendTagPrefix(std::u16string& out, BYTE tag) {
  AppendHex(out, tag);
  out.push_back(u',');
}

const char* TypeName(BYTE type) {
  switch (type) {
    case PT_INT8: return "Int8";
    case PT_INT16: return "Int16";
    case PT_INT32: return "Int32";
    case PT_INT64: return "Int64";
    case PT_STRING: return "UTF-8 String";
    case PT_BYTE_ARRAY: return "Byte Array";
    case PT_SET: return "Parameter Set";
    default: return "";
  }
}

// Depth of the set being read on this thread.
thread_local int t_readDepth = 0;

// Scoped depth counter for set reads in both forms. The check comes before the increment, and a
// throwing constructor means the destructor never runs, so the count stays balanced whether the
// guard throws or the set's read throws later.
class DepthGuard {
 public:
  DepthGuard() {
    if (t_readDepth >= kMaxParamSetDepth) {
      throw std::logic_error("Parameter set nesting exceeds maximum depth.");
    }
    ++t_readDepth;
  }
  ~DepthGuard() { --t_readDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

// ---- CParameter ----

CParameter::CParameter(BYTE id, BYTE type) : m_tag(type & 7) { CParameter::SetId(id); }

// Only five bits hold the id, so 31 is the highest; the type bits are masked back to 0-7 before
// the tag is rebuilt.
void CParameter::SetId(BYTE id) {
  if (id > 31) {
    throw std::invalid_argument(kTagTooLarge);
  }
  m_tag = MakeTag(id, m_tag & 7);
}

// Goes through Write, so the returned bytes start with the tag byte.
std::string CParameter::ToString() const {
  std::ostringstream out;
  Write(out);
  return std::move(out).str();
}

// Read expects the payload without the tag, so output of ToString must lose its first byte before
// being passed here.
void CParameter::FromString(const std::string& bytes) {
  std::istringstream in(bytes);
  Read(in);
}

// With a stream the value goes straight into it, which is how set dumps nest their children; with
// nullptr the text is built first and logged at info level.
void CParameter::Dump(std::ostream* out) const {
  if (out != nullptr) {
    DumpValue(*out);
    return;
  }
  std::ostringstream text;
  DumpValue(text);
  LogMessage(LOG_INFO, "ParamSet", "%s", text.str().c_str());
}

// ---- CGenericParameter ----

template <typename T, typename U, int N>
void CGenericParameter<T, U, N>::Write(std::ostream& out) const {
  // The tag byte is followed by the value in sizeof(T) little-endian bytes, matching GetSize of 1
  // + sizeof(T).
  ThrowOnStreamError(out);
  WriteLe<BYTE>(out, GetTag());
  WriteLe<T>(out, m_value);
}

template <typename T, typename U, int N>
void CGenericParameter<T, U, N>::Read(std::istream& in) {
  ThrowOnStreamError(in);
  m_value = ReadLe<T>(in);
}

template <typename T, typename U, int N>
void CGenericParameter<T, U, N>::ToText(std::u16string& out) const {
  AppendTagPrefix(out, GetTag());
  // Converting through U writes the two's-complement pattern, so an Int8 with id 5 and value -1
  // becomes "28,FF" and a NUL, with no minus sign.
  AppendHex(out, static_cast<U>(m_value));
  out.push_back(u'\0');
}

template <typename T, typename U, int N>
void CGenericParameter<T, U, N>::FromText(std::u16string_view& pos) {
  // Up to 32 bits for the narrow types (cut to their width); all 64 bits for Int64.
  const unsigned long long limit = sizeof(T) == 8 ? ~0ULL : 0xFFFFFFFFULL;
  unsigned long long value = 0;
  // Only characters before this item's NUL are parsed; a value over the limit throws, while an
  // item with no hex digits reads as 0.
  if (!ParseHex(ItemRest(pos), limit, value)) {
    throw std::logic_error("generic parameter value NOT found.");
  }
  // Cutting through U keeps only the low bits: "1FF" read for an Int8 becomes 0xFF and then -1.
  m_value = static_cast<T>(static_cast<U>(value));
  // Advances past the NUL even if the item held non-hex characters after the number, so such
  // trailing text is ignored.
  SkipItem(pos);
}

template <typename T, typename U, int N>
void CGenericParameter<T, U, N>::DumpValue(std::ostream& out) const {
  // Widening to long long prints every width as a signed decimal.
  out << static_cast<long long>(m_value);
}

template class CGenericParameter<signed char, unsigned char, PT_INT8>;
template class CGenericParameter<short, unsigned short, PT_INT16>;
template class CGenericParameter<int, unsigned int, PT_INT32>;
template class CGenericParameter<long long, unsigned long long, PT_INT64>;

// ---- CVarParameter ----

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::SetData(P data, unsigned short length) {
  // Clearing first means a null pointer or zero length leaves no data; a string otherwise gets its
  // NUL after the copied bytes, e.g. "ab" with length 2 stores a, b, NUL.
  m_data.clear();
  if (data == nullptr || length == 0) {
    return;
  }
  m_data.assign(data, data + length);
  if (Nul) {
    m_data.push_back(0);
  }
}

template <typename E, typename P, int Nul, int N>
UINT CVarParameter<E, P, Nul, N>::GetLength() const {
  // The empty check keeps the NUL subtraction from wrapping below zero for a string with no data.
  if (m_data.empty()) {
    return 0;
  }
  return static_cast<UINT>(m_data.size()) - (Nul ? 1 : 0);
}

template <typename E, typename P, int Nul, int N>
UINT CVarParameter<E, P, Nul, N>::GetSize() const {
  if (m_data.empty()) {
    return 2;
  }
  return SizeWithLength(GetLength());
}

template <typename E, typename P, int Nul, int N>
std::unique_ptr<CParameter> CVarParameter<E, P, Nul, N>::Clone() const {
  // Built with the id alone so no SetData copy is made; the vector, including any NUL, is then
  // copied as is.
  auto copy = std::make_unique<CVarParameter>(GetId());
  copy->m_data = m_data;
  return copy;
}

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::Write(std::ostream& out) const {
  ThrowOnStreamError(out);
  // The limit is checked before the tag is written, so an oversized value throws with nothing yet
  // on the stream; a string's NUL is never written.
  const UINT length = GetLength();
  if (length > kMaxParamLength) {
    throw std::overflow_error(kValueTooLarge);
  }
  WriteLe<BYTE>(out, GetTag());
  WriteLength(out, length, kValueTooLarge);
  out.write(reinterpret_cast<const char*>(m_data.data()), length);
}

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::Read(std::istream& in) {
  ThrowOnStreamError(in);
  // The length is read and the old data dropped before the bytes; a zero length leaves no data, so
  // an empty string reads back with no NUL stored.
  const UINT length = ReadLength(in);
  m_data.clear();
  if (length == 0) {
    return;
  }
  // Strings get one extra zero-filled element that becomes the NUL; since m_data was already
  // cleared, a failing read leaves it empty.
  std::vector<E> data(length + (Nul ? 1 : 0), 0);
  in.read(reinterpret_cast<char*>(data.data()), length);
  m_data = std::move(data);
}

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::ToText(std::u16string& out) const {
  const UINT length = GetLength();
  // Same 16-bit limit as the binary form, so the text form never carries a value Write would
  // refuse.
  if (length > kMaxParamLength) {
    throw std::overflow_error(kValueTooLarge);
  }
  if constexpr (Nul != 0) {
    // No bytes at all is written as an empty text.
    if (!m_data.empty() && std::strlen(m_data.data()) + 1 != m_data.size()) {
      // A NUL inside the data would end the text item early, so strlen must reach exactly the
      // stored terminator; data a, NUL, b, NUL has strlen 1 against size 4 and throws.
      throw std::invalid_argument("string size differs from data size.");
    }
    AppendTagPrefix(out, GetTag());
    if (!m_data.empty()) {
      out += platform::Utf8ToUtf16(std::string_view(m_data.data(), length));
    }
  } else {
    static const char16_t digits[] = u"0123456789ABCDEF";
    AppendTagPrefix(out, GetTag());
    // Each byte becomes two uppercase hex digits, high nibble first: bytes 0A FF give "0AFF".
    for (const E byte : m_data) {
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xF]);
    }
  }
  out.push_back(u'\0');
}

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::FromText(std::u16string_view& pos) {
  const std::u16string_view value = ItemRest(pos);
  if constexpr (Nul != 0) {
    // Every text read here, even an empty item, gets a NUL, so it always has a terminator.
    const std::string text = platform::Utf16ToUtf8(value);
    m_data.assign(text.begin(), text.end());
    m_data.push_back(0);
  } else {
    std::vector<E> data;
    data.reserve(value.size() / 2);
    // Digits are taken in pairs; with an odd count the loop stops before the last character, which
    // is then skipped along with the item.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
      const int high = HexDigit(value[i]);
      const int low = HexDigit(value[i + 1]);
      // A non-hex character in a pair throws, and m_data keeps its old content because the new
      // bytes are moved in only at the end.
      if (high < 0 || low < 0) {
        throw std::logic_error("parameter value in set NOT found.");
      }
      data.push_back(static_cast<E>(high << 4 | low));
    }
    m_data = std::move(data);
  }
  SkipItem(pos);
}

template <typename E, typename P, int Nul, int N>
void CVarParameter<E, P, Nul, N>::DumpValue(std::ostream& out) const {
  if constexpr (Nul != 0) {
    if (!m_data.empty()) {
      out << std::string_view(m_data.data(), GetLength());
    }
  } else {
    // Bytes are shown as hex pairs joined by " | ", e.g. 0A | FF.
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < m_data.size(); ++i) {
      if (i > 0) {
        out << " | ";
      }
      out << digits[m_data[i] >> 4] << digits[m_data[i] & 0xF];
    }
  }
}

template class CVarParameter<char, const char*, 1, PT_STRING>;
template class CVarParameter<unsigned char, const unsigned char*, 0, PT_BYTE_ARRAY>;

// ---- CParamSet ----

std::unique_ptr<CParameter> CreateParameter(BYTE type, BYTE id) {
  // Maps the three type bits to a concrete class; type 7 throws here, and an id above 31 throws
  // from SetId in the base constructor.
  switch (type) {
    case PT_INT8: return std::make_unique<CInt8Parameter>(id);
    case PT_INT16: return std::make_unique<CInt16Parameter>(id);
    case PT_INT32: return std::make_unique<CInt32Parameter>(id);
    case PT_INT64: return std::make_unique<CInt64Parameter>(id);
    case PT_STRING: return std::make_unique<CStringParameter>(id);
    case PT_BYTE_ARRAY: return std::make_unique<CByteArrayParameter>(id);
    case PT_SET: return std::make_unique<CParamSet>(id);
    default: throw std::logic_error(kInvalidType);
  }
}

// Sum of each child's full binary size, tags and length prefixes included; this is the length
// written in the set's own prefix.
UINT CParamSet::PayloadSize() const {
  UINT size = 0;
  for (const auto& child : m_children) {
    size += child->GetSize();
  }
  return size;
}

// An empty set is a tag plus a zero length byte; otherwise children of 5 and 2 bytes give payload
// 7 and size 9.
UINT CParamSet::GetSize() const {
  if (m_children.empty()) {
    return 2;
  }
  return SizeWithLength(PayloadSize());
}

// Deep copy: each child is copied through its own Clone, so nested sets are copied too, along with
// the description table.
std::unique_ptr<CParameter> CParamSet::Clone() const {
  auto copy = std::make_unique<CParamSet>(GetId());
  for (const auto& child : m_children) {
    copy->m_children.push_back(child->Clone());
  }
  copy->m_descriptions = m_descriptions;
  return copy;
}

void CParamSet::Write(std::ostream& out) const {
  ThrowOnStreamError(out);
  const UINT payload = PayloadSize();
  // Checked before anything is written, so an oversized set throws without leaving a partial
  // header.
  if (payload > kMaxParamLength) {
    throw std::overflow_error(kSetTooLarge);
  }
  WriteLe<BYTE>(out, GetTag());
  WriteLength(out, payload, kSetTooLarge);
  for (const auto& child : m_children) {
    child->Write(out);
  }
}

std::unique_ptr<CParameter> CParamSet::ReadChild(std::istream& in) const {
  ThrowOnStreamError(in);
  const BYTE tag = ReadLe<BYTE>(in);
  // The low three bits pick the class and the upper five the id: tag 0x2A makes a CInt32Parameter
  // with id 5.
  std::unique_ptr<CParameter> child = CreateParameter(tag & 7, (tag >> 3) & 31);
  child->Read(in);
  return child;
}

void CParamSet::Read(std::istream& in) {
  // The guard comes first so every nested set's Read, reached through ReadChild, counts toward the
  // depth limit.
  DepthGuard depth;
  ThrowOnStreamError(in);
  m_children.clear();
  UINT remaining = ReadLength(in);
  while (remaining > 0) {
    std::unique_ptr<CParameter> child = ReadChild(in);
    // Each child's size is recomputed from what it just read and taken off the declared payload;
    // payload 6 holding an Int32 (5) then an Int16 (3) throws on the second child.
    const UINT size = child->GetSize();
    if (size > remaining) {
      throw std::logic_error("Invalid parameter set size found.");
    }
    remaining -= size;
    m_children.push_back(std::move(child));
  }
}

void CParamSet::ToTextEx(std::u16string& out, BOOL header) const {
  // A set the binary form could not carry is refused rather than written.
  if (PayloadSize() > kMaxParamLength) {
    throw std::overflow_error(kSetTooLarge);
  }
  if (header) {
    AppendTagPrefix(out, GetTag());
    // The header gives the child count, not a byte size: a set with tag 0x0E and two children
    // starts "E,2" and a NUL, then each child appends its items, nested sets inline.
    AppendHex(out, m_children.size());
    out.push_back(u'\0');
  }
  for (const auto& child : m_children) {
    child->ToText(out);
  }
}

std::unique_ptr<CParameter> CParamSet::ReadChildText(std::u16string_view& pos) const {
  // The tag is parsed from the start of the item and stops at the comma, so "2A,FF" gives 0x2A.
  const std::u16string_view item = ItemRest(pos);
  unsigned long long tag = 0;
  if (!ParseHex(item, 0xFFFFFFFFULL, tag)) {
    tag = 0xFFFFFFFFULL;  // the number conversion saturates
  }
  const std::size_t comma = item.find(u',');
  if (comma == std::u16string_view::npos) {
    throw std::logic_error("parameter value in set NOT found.");
  }
  // pos now starts at the value, which the child's FromText reads up to and past the item's NUL.
  pos.remove_prefix(comma + 1);
  // A tag beyond one byte has an id above 31, which the new parameter refuses.
  const BYTE id = static_cast<BYTE>(std::min<unsigned long long>(tag >> 3, 0xFF));
  std::unique_ptr<CParameter> child = CreateParameter(static_cast<BYTE>(tag & 7), id);
  child->FromText(pos);
  return child;
}

void CParamSet::FromTextEx(std::u16string_view& pos, BOOL header) {
  // A nested set reached through ReadChildText enters here again, so text nesting counts toward
  // the same depth limit.
  DepthGuard depth;
  m_children.clear();
  // Without a header the count is unbounded, and items are read until the text ends or an empty
  // item starts at a NUL.
  unsigned long long count = ~0ULL;
  if (header) {
    // With a header, pos is at the count written by ToTextEx, the tag having been consumed by the
    // caller; zero children returns with the count item consumed.
    if (!ParseHex(ItemRest(pos), 0xFFFFFFFFULL, count)) {
      throw std::logic_error("parameter value in set NOT found.");
    }
    SkipItem(pos);
    if (count == 0) {
      return;
    }
  }
  unsigned long long read = 0;
  // A nested set takes exactly its own count of following items, leaving later siblings for the
  // enclosing loop.
  while (!pos.empty() && pos.front() != u'\0' && read < count) {
    m_children.push_back(ReadChildText(pos));
    ++read;
  }
}

void CParamSet::CheckSize(UINT additional) const {
  // Widened so the sum cannot wrap; GetSize already includes this set's tag and length bytes, so a
  // size of 65000 refuses a child of 600.
  if (static_cast<unsigned long long>(GetSize()) + additional > kMaxParamLength) {
    throw std::overflow_error(kSetTooLarge);
  }
}

// Matches the full tag, so id and type must both agree; index counts only matching children in
// list order, and too few matches throw.
CParameter* CParamSet::Get(BYTE tag, UINT index) const {
  for (const auto& child : m_children) {
    if (child->GetTag() == tag) {
      if (index == 0) {
        return child.get();
      }
      --index;
    }
  }
  throw std::logic_error(kNotFound);
}

UINT CParamSet::Count(BYTE tag) const {
  UINT n = 0;
  for (const auto& child : m_children) {
    n += child->GetTag() == tag ? 1 : 0;
  }
  return n;
}

// The tag carries the Int32 type bits, so a missing value throws from Get rather than yielding a
// default.
int CParamSet::GetInt32(BYTE id, UINT index) const {
  return static_cast<CInt32Parameter*>(Get(MakeTag(id, PT_INT32), index))->GetValue();
}

void CParamSet::Add(std::unique_ptr<CParameter> child) {
  CheckSize(child->GetSize());
  m_children.push_back(std::move(child));
}

void CParamSet::AddInt8(BYTE id, signed char value) { Add(std::make_unique<CInt8Parameter>(id, value)); }

void CParamSet::AddInt32(BYTE id, int value) { Add(std::make_unique<CInt32Parameter>(id, value)); }

// index counts children of this id and type; any index at or beyond that count appends at the end,
// so with two such children index 5 adds a third that is then index 2.
void CParamSet::SetInt8(BYTE id, signed char value, UINT index) {
  if (index < CountInt8(id)) {
    static_cast<CInt8Parameter*>(Get(MakeTag(id, PT_INT8), index))->SetValue(value);
  } else {
    AddInt8(id, value);
  }
}

void CParamSet::SetInt32(BYTE id, int value, UINT index) {
  if (index < CountInt32(id)) {
    static_cast<CInt32Parameter*>(Get(MakeTag(id, PT_INT32), index))->SetValue(value);
  } else {
    AddInt32(id, value);
  }
}

void CParamSet::Remove(BYTE id, BYTE type, UINT index) {
  const BYTE tag = MakeTag(id, type);
  // Returning straight after erase keeps the loop off the erased iterator; when too few children
  // match, nothing is removed and no error is raised.
  for (auto it = m_children.begin(); it != m_children.end(); ++it) {
    if ((*it)->GetTag() == tag) {
      if (index == 0) {
        m_children.erase(it);
        return;
      }
      --index;
    }
  }
}

bool CParamSet::Validate(const ParamValidationRecord* records, UINT count) const {
  if (count > 0 && records == nullptr) {
    throw std::invalid_argument("Invalid pRecords or uCount definition.");
  }
  // No records means no child is allowed, so only an empty set passes.
  if (count == 0) {
    return m_children.empty();
  }
  for (UINT i = 0; i < count; ++i) {
    const ParamValidationRecord& record = records[i];
    const UINT n = Count(record.tag);
    if (n == 0) {
      if (record.mandatory) {
        return false;
      }
      continue;
    }
    // Only the first matching child is checked when it is a set, through the virtual IsValid.
    const CParameter* first = Get(record.tag, 0);
    if (first->GetType() == PT_SET && !static_cast<const CParamSet*>(first)->IsValid()) {
      return false;
    }
    // Two or more children with the tag fail unless the record allows repeats.
    if (n >= 2 && !record.multiple) {
      return false;
    }
  }
  // Every child must match some record's tag, so one unlisted tag makes the set invalid.
  for (const auto& child : m_children) {
    bool known = false;
    for (UINT i = 0; i < count && !known; ++i) {
      known = records[i].tag == child->GetTag();
    }
    if (!known) {
      return false;
    }
  }
  return true;
}

void CParamSet::SetDescriptions(const ParamDescription* records, UINT count) {
  if (records == nullptr || count == 0) {
    throw std::invalid_argument("pRecords or uCount is invalid.");
  }
  // Records merge into the existing table by tag, a later one for the same tag replacing the
  // earlier; a null name is stored as an empty string.
  for (UINT i = 0; i < count; ++i) {
    m_descriptions[records[i].tag] =
        Description{records[i].tag, records[i].masked, records[i].name ? records[i].name : ""};
  }
}

void CParamSet::DumpValue(std::ostream& out) const {
  bool first = true;
  // Children are joined by ", ", each shown as Parameter[name | type] when described, or
  // Parameter[id | tag | type] in decimal when not.
  for (const auto& child : m_children) {
    if (!first) {
      out << ", ";
    }
    first = false;
    const auto it = m_descriptions.find(child->GetTag());
    if (it != m_descriptions.end()) {
      out << "Parameter[" << it->second.name << " | " << TypeName(child->GetType()) << "]: (";
    } else {
      out << "Parameter[" << static_cast<int>(child->GetId()) << " | " << static_cast<int>(child->GetTag())
          << " | " << TypeName(child->GetType()) << "]: (";
    }
    // A masked description hides the value as "****"; otherwise the child dumps into this stream,
    // so nested sets print inside the parentheses.
    if (it != m_descriptions.end() && it->second.masked) {
      out << "****";
    } else {
      child->Dump(&out);
    }
    out << ")";
  }
}

}  // namespace Quorvane::QVAutolink::Protocol
