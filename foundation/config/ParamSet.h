// Tagged parameter sets: small self-describing containers of typed values, each identified by a
// one-byte tag (id << 3 | type), nestable, with a compact binary form and a text form that fits in a
// multi-string. Failures are thrown as standard exceptions (invalid_argument, logic_error,
// overflow_error, ios_base::failure).
#pragma once

#include <cstdint>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/WinTypes.h"

namespace Quorvane::QVAutolink::Protocol {

enum ParamType : BYTE {
  PT_INT8 = 0,
  PT_INT16 = 1,
  PT_INT32 = 2,
  PT_INT64 = 3,
  PT_STRING = 4,
  PT_BYTE_ARRAY = 5,
  PT_SET = 6,
  PT_INVALID = 7,
};

constexpr BYTE MakeTag(BYTE id, BYTE type) { return static_cast<BYTE>(id << 3 | type); }

// The binary form's 16-bit length field bounds every string, byte array and set payload.
constexpr UINT kMaxParamLength = 0xFFFF;
// Nested sets deeper than this are refused when read, so hostile input cannot exhaust the stack.
constexpr int kMaxParamSetDepth = 32;

class CParameter {
 public:
  virtual ~CParameter() = default;

  virtual BYTE GetTag() const { return m_tag; }
  virtual BYTE GetType() const { return m_tag & 7; }
  // Keeps the type bits; an id above 31 throws invalid_argument.
  virtual void SetId(BYTE id);
  virtual BYTE GetId() const { return m_tag >> 3; }
  // Size of the binary form in bytes, tag included.
  virtual UINT GetSize() const = 0;
  virtual std::unique_ptr<CParameter> Clone() const = 0;
  // Binary form, tag included.
  virtual void Write(std::ostream& out) const = 0;
  // The binary form as bytes, tag included.
  virtual std::string ToString() const;
  // Appends the text form.
  virtual void ToText(std::u16string& out) const = 0;
  // Binary payload; the caller has read the tag.
  virtual void Read(std::istream& in) = 0;
  // Reads a binary payload from `bytes`: like Read, without the tag, which the caller has checked.
  virtual void FromString(const std::string& bytes);
  // Reads the value of one text item at `pos` (after "tag,") and advances past it.
  virtual void FromText(std::u16string_view& pos) = 0;
  // Readable form for logs; nullptr logs it.
  virtual void Dump(std::ostream* out) const;

 protected:
  CParameter(BYTE id, BYTE type);
  virtual void DumpValue(std::ostream& out) const = 0;

  BYTE m_tag = 0;
};

template <typename T, typename U, int N>
class CGenericParameter : public CParameter {
 public:
  explicit CGenericParameter(BYTE id, T value = 0) : CParameter(id, N), m_value(value) {}

  T GetValue() const { return m_value; }
  void SetValue(T value) { m_value = value; }

  UINT GetSize() const override { return 1 + sizeof(T); }
  std::unique_ptr<CParameter> Clone() const override {
    return std::make_unique<CGenericParameter>(GetId(), m_value);
  }
  void Write(std::ostream& out) const override;
  void ToText(std::u16string& out) const override;
  void Read(std::istream& in) override;
  void FromText(std::u16string_view& pos) override;

 protected:
  void DumpValue(std::ostream& out) const override;

 private:
  T m_value;
};

using CInt8Parameter = CGenericParameter<signed char, unsigned char, PT_INT8>;
using CInt16Parameter = CGenericParameter<short, unsigned short, PT_INT16>;
using CInt32Parameter = CGenericParameter<int, unsigned int, PT_INT32>;
using CInt64Parameter = CGenericParameter<long long, unsigned long long, PT_INT64>;

// A growable byte vector. With Nul = 1 it is a UTF-8 text kept with one terminating NUL (an empty
// vector means no text at all); with Nul = 0 it holds exactly the bytes.
template <typename E, typename P, int Nul, int N>
class CVarParameter : public CParameter {
 public:
  explicit CVarParameter(BYTE id, P data = nullptr, unsigned short length = 0) : CParameter(id, N) {
    SetData(data, length);
  }

  void SetData(P data, unsigned short length);
  const std::vector<E>& GetData() const { return m_data; }
  // Length L of the binary form: the text without its NUL, or the bytes.
  UINT GetLength() const;

  UINT GetSize() const override;
  std::unique_ptr<CParameter> Clone() const override;
  void Write(std::ostream& out) const override;
  void ToText(std::u16string& out) const override;
  void Read(std::istream& in) override;
  void FromText(std::u16string_view& pos) override;

 protected:
  void DumpValue(std::ostream& out) const override;

 private:
  std::vector<E> m_data;
};

using CStringParameter = CVarParameter<char, const char*, 1, PT_STRING>;
using CByteArrayParameter = CVarParameter<unsigned char, const unsigned char*, 0, PT_BYTE_ARRAY>;

struct ParamDescription {
  BYTE tag;
  bool masked;
  const char* name;
};

// {tag, mandatory, multiple allowed}
struct ParamValidationRecord {
  BYTE tag;
  BYTE mandatory;
  BYTE multiple;
};

class CParamSet : public CParameter {
 public:
  explicit CParamSet(BYTE id = 0) : CParameter(id, PT_SET) {}
  CParamSet(const CParamSet&) = delete;
  CParamSet& operator=(const CParamSet&) = delete;

  UINT GetSize() const override;
  std::unique_ptr<CParameter> Clone() const override;
  void Write(std::ostream& out) const override;
  void ToText(std::u16string& out) const override { ToTextEx(out, TRUE); }
  void Read(std::istream& in) override;
  void FromText(std::u16string_view& pos) override { FromTextEx(pos, TRUE); }

  virtual BOOL IsValid() const { return TRUE; }
  virtual void FromTextEx(std::u16string_view& pos, BOOL header);
  virtual void CheckSize(UINT additional) const;

  void ToTextEx(std::u16string& out, BOOL header) const;

  CParameter* Get(BYTE tag, UINT index) const;
  UINT Count(BYTE tag) const;
  bool Has(BYTE tag) const { return Count(tag) > 0; }
  UINT GetCount() const { return static_cast<UINT>(m_children.size()); }

  int GetInt32(BYTE id, UINT index) const;
  UINT CountInt8(BYTE id) const { return Count(MakeTag(id, PT_INT8)); }
  UINT CountInt32(BYTE id) const { return Count(MakeTag(id, PT_INT32)); }
  bool HasInt32(BYTE id) const { return Has(MakeTag(id, PT_INT32)); }

  // Appends a child after CheckSize with its size; nothing is added when that throws.
  void Add(std::unique_ptr<CParameter> child);
  void AddInt8(BYTE id, signed char value);
  void AddInt32(BYTE id, int value);
  // Overwrites the index-th child of that id and type when there is one; else appends one.
  void SetInt8(BYTE id, signed char value, UINT index);
  void SetInt32(BYTE id, int value, UINT index);
  void Remove(BYTE id, BYTE type, UINT index);
  void Clear() { m_children.clear(); }

  bool Validate(const ParamValidationRecord* records, UINT count) const;
  void SetDescriptions(const ParamDescription* records, UINT count);

  std::unique_ptr<CParameter> ReadChild(std::istream& in) const;
  std::unique_ptr<CParameter> ReadChildText(std::u16string_view& pos) const;

 protected:
  void DumpValue(std::ostream& out) const override;

 private:
  struct Description {
    BYTE tag;
    bool masked;
    std::string name;
  };

  UINT PayloadSize() const;

  std::list<std::unique_ptr<CParameter>> m_children;
  std::map<BYTE, Description> m_descriptions;
};

// Creates the parameter class of `type` with `id` (type 7 and ids above 31 throw).
std::unique_ptr<CParameter> CreateParameter(BYTE type, BYTE id);

}  // namespace Quorvane::QVAutolink::Protocol
