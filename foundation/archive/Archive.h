// CArchive: the byte stream of the remote-configuration exchange. Little-endian integers, strings
// in the UTF-16 form (read also in the older single-byte form), plain 4-byte counts and object
// references with one index map shared by classes and objects.
//
// A storing archive appends to its own buffer. A loading archive reads from bytes that are all in
// memory; every read checks what is left before it takes or allocates anything, and the first
// failure sticks: later reads fail too, and Error() tells why (a truncated stream, which more
// bytes may complete, or a malformed one, which no bytes will).
//
// An archive that arrives in pieces is read on rather than read again: the reader marks where a
// step of its own begins, the stream is extended as bytes come, and a step that ran out of bytes
// resumes at its mark once the bytes it needed are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CArchive {
 public:
  // Bounds far above real use; a stream beyond them is refused. A configuration's archive is
  // mostly its printers, a few hundred bytes each: 16 MiB carry tens of thousands.
  static constexpr std::size_t kMaxArchiveBytes = 16u << 20;
  static constexpr std::size_t kMaxStringChars = 64u << 10;
  static constexpr std::size_t kMaxLongStringChars = 1u << 20;
  static constexpr std::size_t kMaxClasses = 10000;
  // Objects of one archive: the configuration's own, 100,000 printers and 1,000 modules.
  static constexpr std::size_t kMaxObjects = 110000;

  enum class Error { None, Truncated, Malformed };

  // What an object reference read from the stream stands for.
  struct ObjectRef {
    enum Kind { Null, New, Existing } kind = Null;
    // New: the stored schema of the object's class.
    unsigned schema = 0;
    // New and Existing: the object's index in the archive.
    std::uint32_t index = 0;
  };

  // A storing archive.
  CArchive();
  // A loading archive over `bytes`, which must outlive it.
  explicit CArchive(std::string_view bytes);
  // Not over a temporary, which would be gone before the first read.
  explicit CArchive(std::string&&) = delete;

  bool IsStoring() const { return m_storing; }
  const std::string& Bytes() const { return m_out; }

  // Storing.
  void WriteInt(std::int32_t value);
  void WriteWord(std::uint16_t value);
  // UTF-8 text written as UTF-16 with the marker and the shortest length form.
  void WriteString(std::string_view text);
  // Writes the reference of a new object of `className` and takes its indices: the class's on
  // its first appearance (with its schema and name), then the object's. The object's data follow.
  void WriteNewObjectRef(const char* className, unsigned schema);

  // Loading. Each returns false once the stream failed.
  bool ReadInt(std::int32_t& value);
  bool ReadWord(std::uint16_t& value);
  // A string in either form, as UTF-8, of at most `maxChars` characters.
  bool ReadString(std::string& text, std::size_t maxChars = kMaxStringChars);
  // A count: an int from 0 to `limit`; `what` names it in the failure.
  bool ReadCount(std::int32_t& count, std::int32_t limit, const char* what);
  // An object reference whose class must be `expected`; a class unknown to this reader, or known
  // but another, fails the stream.
  bool ReadObjectRef(const char* expected, ObjectRef& ref);

  // Marks the stream malformed (a value the reader refuses); the message is kept.
  void Fail(const std::string& message) { SetError(Error::Malformed, message); }
  Error GetError() const { return m_error; }
  bool Failed() const { return m_error != Error::None; }
  // What failed, with the value or name at fault, for the log.
  const std::string& GetErrorText() const { return m_errorText; }

  // Loading in pieces. `bytes` is the same stream grown at its end (the bytes given before are
  // unchanged, though they may have moved); it must outlive the archive as before.
  void Extend(std::string_view bytes);
  // Where a reader's step begins: the position and the entries of the index map.
  struct Mark {
    std::size_t pos = 0;
    std::size_t entries = 1;
    std::size_t classes = 0;
  };
  Mark GetMark() const { return {m_pos, m_index.size(), m_classCount}; }
  // After a read that ran out of bytes: once the stream holds the bytes that read needed, goes
  // back to `mark` (taken before it), forgets the failure and returns true. False while the
  // bytes are still short, and for a malformed stream.
  bool ResumeAt(const Mark& mark);

  // The class names a reader knows.
  static bool IsKnownClass(std::string_view name);

 private:
  struct IndexEntry {
    bool isClass = false;
    std::uint32_t classIndex = 0;  // of an object: its class's index
    std::string name;              // of a class
    unsigned schema = 0;           // of a class
  };

  void WriteLe(std::uint64_t value, int bytes);
  bool ReadLe(std::uint64_t& value, int bytes);
  bool Need(std::size_t bytes);
  void SetError(Error error, const std::string& message);
  void WriteIndexTag(std::uint32_t index, bool isClass);
  bool ReadStringLength(std::uint64_t& length, bool& wide);
  // The index a new entry takes, or false when the map is full.
  bool AddEntry(const IndexEntry& entry);
  bool AcceptClass(std::uint32_t classIndex, const char* expected, ObjectRef& ref);

  bool m_storing;
  std::string m_out;
  std::string_view m_in;
  std::size_t m_pos = 0;
  // Truncated: the length the stream must reach for the read that failed.
  std::size_t m_needed = 0;
  Error m_error = Error::None;
  std::string m_errorText;
  // Index 0 stands for NULL; entries start at 1.
  std::vector<IndexEntry> m_index;
  std::size_t m_classCount = 0;
};
