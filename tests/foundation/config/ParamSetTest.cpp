/*
 * Exercises the tagged parameter containers through their binary form, their NUL-separated UTF-16
 * text form, typed access, validation and dumping. The helpers in the anonymous namespace wrap
 * each form so a case can write a set, read it back and compare bytes or text. Binary reading
 * mirrors how a caller takes the tag byte first and then hands the payload to Read or FromString.
 * Text reading passes a view that FromTextEx advances, so a case can check where parsing stopped.
 * SampleSet supplies one child of every type, including a nested set, and several cases compare
 * against it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/config/ParamSet.h"

using namespace Quorvane::QVAutolink::Protocol;
using namespace std::literals;

namespace {

// Building from a view keeps the NUL characters that the sv literals embed; a plain u"" literal
// would stop at the first one.
std::u16string Text(std::u16string_view items) { return std::u16string(items); }

// Write emits the tag byte followed by the payload.
std::string Binary(const CParameter& p) {
  std::ostringstream out;
  p.Write(out);
  return out.str();
}

// Stream exceptions are switched on so that short or damaged input surfaces as
// std::ios_base::failure rather than a silent fail state.
std::unique_ptr<CParamSet> ReadBinarySet(const std::string& bytes) {
  std::istringstream in(bytes);
  auto set = std::make_unique<CParamSet>(0);
  in.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
  // The leading tag byte is read and dropped because Read expects only the payload.
  char tag = 0;
  in.read(&tag, 1);
  set->Read(in);
  return set;
}

std::unique_ptr<CParamSet> ReadTextSet(std::u16string_view text, BOOL header = FALSE) {
  auto set = std::make_unique<CParamSet>(0);
  std::u16string_view pos = text;
  // FromTextEx moves pos past what it consumed, which is why a local view is passed.
  set->FromTextEx(pos, header);
  return set;
}

std::u16string WriteText(const CParamSet& set) {
  std::u16string out;
  set.ToTextEx(out, FALSE);
  // ToTextEx ends each child with a NUL; the extra NUL added here is the terminator that closes
  // the set, matching what ReadTextSet expects.
  out.push_back(u'\0');
  return out;
}

std::string Dump(const CParameter& p) {
  std::ostringstream out;
  p.Dump(&out);
  return out.str();
}

// A set with every kind of child, a nested set among them.
std::unique_ptr<CParamSet> SampleSet() {
  // Two children share id 3 with different types, so their tags differ and both stay. The Int64
  // value sets both its top and bottom bits, so any 32-bit truncation shows; the byte array holds
  // 0x00 and 0xFF; the string is 7 bytes of UTF-8.
  auto set = std::make_unique<CParamSet>(0);
  set->SetInt8(2, -1, 0);
  set->Add(std::make_unique<CInt16Parameter>(3, static_cast<short>(-2)));
  set->SetInt32(1, 0x12345678, 0);
  set->Add(std::make_unique<CInt64Parameter>(4, static_cast<long long>(0x8000000100000001ULL)));
  set->Add(std::make_unique<CStringParameter>(3, "Gr\xC3\xBC\xC3\x9F" "e", 7));
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  set->Add(std::make_unique<CByteArrayParameter>(5, bytes, 3));
  auto nested = std::make_unique<CParamSet>(6);
  nested->SetInt32(7, 42, 0);
  // An empty set inside the nested set covers a zero-length payload at depth.
  nested->Add(std::make_unique<CParamSet>(8));
  set->Add(std::move(nested));
  return set;
}

}  // namespace

TEST(ParamSetTest, TagsAndIdLimit) {
  // The values show a tag of id shifted left by three, with the type in the low three bits: id 1
  // as Int32 gives 0x0A, and id 31 as a set gives 31 << 3 | 6 = 0xFE.
  EXPECT_EQ(CInt32Parameter(1).GetTag(), 0x0A);
  EXPECT_EQ(CParamSet(31).GetTag(), 0xFE);
  // Five bits of id allow 0 to 31, so 32 is refused by the constructor.
  EXPECT_THROW(CInt8Parameter(32), std::invalid_argument);
  EXPECT_EQ(CInt16Parameter(5).GetTag(), MakeTag(5, PT_INT16));

  // SetId keeps the type bits; an id above 31 is refused and the tag stays as it was.
  CParamSet set(3);
  set.SetId(31);
  EXPECT_EQ(set.GetTag(), 0xFE);
  CInt16Parameter p(3);
  p.SetId(0);
  // With id 0 only the type bits remain, so the tag equals the type.
  EXPECT_EQ(p.GetTag(), PT_INT16);
  try {
    p.SetId(32);
    ADD_FAILURE() << "id 32 taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Specified tag value exceeds maximum.");
  }
  EXPECT_EQ(p.GetTag(), PT_INT16);
}

// ToString gives the binary form with the tag; FromString reads a payload whose tag the caller
// has already taken, as the session responder reads the parameters of a request.
TEST(ParamSetTest, BinaryFormAsBytes) {
  const unsigned char raw[] = {0x00, 0xFF};
  struct Case {
    std::unique_ptr<CParameter> written;
    std::string bytes;
  };
  Case cases[] = {
      {std::make_unique<CInt8Parameter>(1, static_cast<signed char>(16)), std::string("\x08\x10", 2)},
      {std::make_unique<CInt32Parameter>(2, -2), std::string("\x12\xFE\xFF\xFF\xFF", 5)},
      {std::make_unique<CByteArrayParameter>(3, raw, 2), std::string("\x1D\x02\x00\xFF", 4)},
      {std::make_unique<CStringParameter>(1, "ab", 2), std::string("\x0C\x02" "ab", 4)},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.written->ToString(), c.bytes);
    // CreateParameter gives an empty parameter of the same type and id to read into.
    std::unique_ptr<CParameter> back = CreateParameter(c.written->GetType(), c.written->GetId());
    // substr(1) drops the tag, as FromString expects only the payload.
    back->FromString(c.bytes.substr(1));
    EXPECT_EQ(back->ToString(), c.bytes);
    // A payload cut short is a stream failure.
    EXPECT_THROW(back->FromString(c.bytes.substr(1, c.bytes.size() - 2)), std::ios_base::failure);
  }
  const auto set = SampleSet();
  CParamSet back(0);
  // The same holds for a whole set, nested children included.
  back.FromString(set->ToString().substr(1));
  EXPECT_EQ(back.ToString(), set->ToString());
}

TEST(ParamSetTest, BinaryRoundTripKeepsEveryChild) {
  const auto set = SampleSet();
  const std::string bytes = Binary(*set);
  // GetSize predicts exactly the number of bytes Write produces.
  EXPECT_EQ(bytes.size(), set->GetSize());
  const auto back = ReadBinarySet(bytes);
  EXPECT_EQ(Binary(*back), bytes);
  EXPECT_EQ(Dump(*back), Dump(*set));
  // Get returns a CParameter pointer for a tag and index; the cast is valid because tag 4 << 3 |
  // PT_INT64 only matches the Int64 child.
  EXPECT_EQ(static_cast<CInt64Parameter*>(back->Get(MakeTag(4, PT_INT64), 0))->GetValue(),
            static_cast<long long>(0x8000000100000001ULL));
}

TEST(ParamSetTest, TextRoundTripKeepsEveryChildAndAll64Bits) {
  const auto set = SampleSet();
  const std::u16string text = WriteText(*set);
  const auto back = ReadTextSet(text);
  EXPECT_EQ(WriteText(*back), text);
  // Reading the text form back restores the same binary bytes, so the text form loses no child or
  // value.
  EXPECT_EQ(Binary(*back), Binary(*set));
  // The UTF-8 text travels as UTF-16 characters, not as code-page bytes.
  EXPECT_NE(text.find(u"1C,Gr\u00FC\u00DFe"), std::u16string::npos);
  // Tag 0x23 is id 4 as Int64; the value is written with all 16 hex digits.
  EXPECT_NE(text.find(u"23,8000000100000001"), std::u16string::npos);
}

TEST(ParamSetTest, TextFormOfTheDocumentedSamples) {
  CParamSet set(0);
  set.SetInt8(2, -1, 0);
  set.Add(std::make_unique<CStringParameter>(3, "abc", 3));
  // Each child is "hex tag,value" followed by NUL; Int8 -1 prints as FF, and the final NUL closes
  // the set.
  EXPECT_EQ(WriteText(set), Text(u"10,FF\0"sv u"1C,abc\0"sv u"\0"sv));

  CParamSet withEmpty(0);
  withEmpty.Add(std::make_unique<CParamSet>(1));
  const std::u16string text = WriteText(withEmpty);
  // A nested set is written as its tag and child count, here "E,0" for an empty set with id 1.
  EXPECT_EQ(text, Text(u"E,0\0"sv u"\0"sv));
  std::u16string_view pos = text;
  CParamSet back(0);
  back.FromTextEx(pos, FALSE);
  ASSERT_EQ(back.GetCount(), 1u);
  EXPECT_EQ(back.Get(0x0E, 0)->GetType(), PT_SET);
  // FromTextEx stops at the closing NUL and leaves it unconsumed in the view.
  EXPECT_EQ(pos, Text(u"\0"sv));

  // A nested set takes exactly its announced children; the rest belongs to the enclosing set.
  const auto nested = ReadTextSet(u"E,2\0"sv u"12,1\0"sv u"12,2\0"sv u"12,3\0"sv u"\0"sv);
  ASSERT_EQ(nested->GetCount(), 2u);
  // The nested set's children are 2 and 3 in order of reading, but it takes only two, so index 1
  // is the value 2.
  EXPECT_EQ(static_cast<CParamSet*>(nested->Get(0x0E, 0))->GetInt32(2, 1), 2);
  // The third entry ends up as the outer set's only Int32 of id 2.
  EXPECT_EQ(nested->GetInt32(2, 0), 3);
}

TEST(ParamSetTest, IntegerTextValues) {
  struct Case {
    std::u16string_view text;
    BYTE tag;
    long long value;
  };
  const Case cases[] = {
      {u"10,FF\0"sv, 0x10, -1},                  // Int8 taken at its width
      {u"10,1FF\0"sv, 0x10, -1},                 // cut to the width
      {u"10,\0"sv, 0x10, 0},                     // empty value
      {u"12,7FzZ\0"sv, 0x12, 0x7F},              // trailing characters ignored
      {u"13,FFFFFFFF\0"sv, 0x13, 4294967295LL},  // Int64 zero-extended
      {u"13,FFFFFFFFFFFFFFFF\0"sv, 0x13, -1},    // Int64 keeps all 64 bits
  };
  for (const Case& c : cases) {
    const auto set = ReadTextSet(c.text);
    ASSERT_EQ(set->GetCount(), 1u);
    const CParameter* p = set->Get(c.tag, 0);
    long long value = 0;
    switch (p->GetType()) {
      case PT_INT8: value = static_cast<const CInt8Parameter*>(p)->GetValue(); break;
      case PT_INT32: value = static_cast<const CInt32Parameter*>(p)->GetValue(); break;
      case PT_INT64: value = static_cast<const CInt64Parameter*>(p)->GetValue(); break;
    }
    EXPECT_EQ(value, c.value);
  }
  CParamSet big(0);
  big.Add(std::make_unique<CInt64Parameter>(2, 0x100000001LL));
  // Written hex has no leading zeros, so 0x100000001 prints with nine digits.
  EXPECT_EQ(WriteText(big), Text(u"13,100000001\0"sv u"\0"sv));
}

TEST(ParamSetTest, LengthBoundaries) {
  struct Case {
    unsigned short length;
    UINT size;
    std::string prefix;
  };
  const Case cases[] = {
      {254, 256, std::string("\x1C\xFE", 2)},
      {255, 259, std::string("\x1C\xFF\xFF\x00", 4)},
      {300, 304, std::string("\x1C\xFF\x2C\x01", 4)},
      {65535, 65539, std::string("\x1C\xFF\xFF\xFF", 4)},
  };
  for (const Case& c : cases) {
    const std::string text(c.length, 'x');
    CStringParameter s(3, text.data(), c.length);
    EXPECT_EQ(s.GetSize(), c.size) << c.length;
    const std::string bytes = Binary(s);
    EXPECT_EQ(bytes.substr(0, c.prefix.size()), c.prefix) << c.length;
    EXPECT_EQ(bytes.size(), c.size);
    std::istringstream in(bytes.substr(1));  // the payload after the tag
    CStringParameter back(0);
    back.Read(in);
    EXPECT_EQ(back.GetData(), s.GetData());
  }
  // An empty string is its tag plus a zero length byte, and an empty set is encoded the same way.
  EXPECT_EQ(CStringParameter(1).GetSize(), 2u);
  EXPECT_EQ(Binary(CStringParameter(1)), std::string("\x0C\x00", 2));
  EXPECT_EQ(Binary(CParamSet(1)), std::string("\x0E\x00", 2));
}

TEST(ParamSetTest, TextLongerThanTheBinaryLengthIsRefusedWhenWritten) {
  // 65,536 bytes of text can be read from the text form but never written with a cut length.
  std::u16string text = u"1C,";
  text.append(65536, u'y');
  text.push_back(u'\0');
  text.push_back(u'\0');
  const auto set = ReadTextSet(text);
  std::u16string out;
  // Writing the text, the binary form and the single child all refuse a length beyond 16 bits
  // rather than writing a truncated one.
  EXPECT_THROW(set->ToTextEx(out, FALSE), std::overflow_error);
  std::ostringstream binary;
  EXPECT_THROW(set->Write(binary), std::overflow_error);
  EXPECT_THROW(set->Get(0x1C, 0)->ToText(out), std::overflow_error);

  // A set whose children together exceed 65,535 bytes is refused as well.
  std::u16string two = u"1C,";
  two.append(40000, u'a');
  two += std::u16string(1, u'\0') + u"1C,";
  two.append(40000, u'b');
  two += std::u16string(2, u'\0');
  const auto large = ReadTextSet(two);
  ASSERT_EQ(large->GetCount(), 2u);
  // Each 40,000-byte child fits on its own, but the set payload would need more than 65,535 bytes.
  EXPECT_THROW(large->ToTextEx(out, FALSE), std::overflow_error);
}

TEST(ParamSetTest, CheckSizeGuardsTheAddOperations) {
  CParamSet set(0);
  // 65,530 = 4 (tag and length) + 65,526 payload: one string of 65,522 bytes.
  const std::string filler(65522, 'f');
  set.Add(std::make_unique<CStringParameter>(1, filler.data(), static_cast<unsigned short>(filler.size())));
  ASSERT_EQ(set.GetSize(), 65530u);
  set.AddInt32(2, 7);
  // AddInt32 adds 5 bytes (tag and four value bytes), reaching exactly 65,535, which is still
  // accepted.
  EXPECT_EQ(set.GetSize(), 65535u);
  // An Int8 adds 2 bytes, giving 65,537, which is over the limit.
  EXPECT_THROW(set.AddInt8(3, 1), std::overflow_error);
  EXPECT_THROW(set.SetInt8(3, 1, 0), std::overflow_error);  // appends through AddInt8
  // The failed appends leave the count unchanged.
  EXPECT_EQ(set.GetCount(), 2u);
  set.SetInt32(2, 8, 0);  // overwrites: no size check
  EXPECT_EQ(set.GetInt32(2, 0), 8);

  CParamSet fuller(0);
  const std::string more(65523, 'f');
  fuller.Add(std::make_unique<CStringParameter>(1, more.data(), static_cast<unsigned short>(more.size())));
  ASSERT_EQ(fuller.GetSize(), 65531u);
  // 65,531 plus 5 is 65,536, one byte too many.
  EXPECT_THROW(fuller.AddInt32(2, 7), std::overflow_error);
  EXPECT_THROW(fuller.SetInt32(2, 7, 0), std::overflow_error);
  EXPECT_EQ(fuller.GetCount(), 1u);
}

TEST(ParamSetTest, TypedOperations) {
  CParamSet set(0);
  set.SetInt32(2, 10, 0);  // none yet: appended
  set.SetInt32(2, 11, 0);
  // Index 5 is past the single existing Int32, so the value is appended at index 1 instead.
  set.SetInt32(2, 12, 5);  // beyond the count: appended
  set.SetInt8(4, 1, 0);
  EXPECT_EQ(set.CountInt32(2), 2u);
  EXPECT_EQ(set.GetInt32(2, 0), 11);
  EXPECT_EQ(set.GetInt32(2, 1), 12);
  EXPECT_EQ(set.CountInt8(4), 1u);
  // The count includes the type, so an Int8 with id 2 is not matched by the Int32 children of id
  // 2.
  EXPECT_EQ(set.CountInt8(2), 0u);  // an Int32 of the same id is not counted
  set.AddInt8(4, 2);                // appends beside the one there
  EXPECT_EQ(set.CountInt8(4), 2u);
  set.Remove(4, PT_INT8, 1);
  // Removing index 0 moves 12 to index 0, so index 1 no longer exists.
  set.Remove(2, PT_INT32, 0);
  set.Remove(9, PT_INT32, 0);  // none: nothing happens
  EXPECT_EQ(set.GetInt32(2, 0), 12);
  // A missing child throws instead of returning a default.
  EXPECT_THROW(set.GetInt32(2, 1), std::logic_error);
  EXPECT_FALSE(set.HasInt32(3));

  const auto copy = SampleSet()->Clone();
  // Clone copies the whole tree, nested sets included, so its bytes match a fresh sample.
  EXPECT_EQ(Binary(*copy), Binary(*SampleSet()));
}

TEST(ParamSetTest, Validate) {
  // Each record is a tag, whether it is mandatory, and whether it may occur more than once, as the
  // cases show.
  const ParamValidationRecord records[] = {{0x12, 1, 0}, {0x22, 0, 0}, {0x10, 0, 1}};
  struct Case {
    std::u16string_view text;
    bool valid;
  };
  const Case cases[] = {
      {u"12,1\0"sv, true},
      {u"12,1\0"sv u"22,5\0"sv u"10,1\0"sv u"10,2\0"sv, true},  // multiple allowed
      {u"22,5\0"sv, false},                                // mandatory missing
      {u"12,1\0"sv u"12,2\0"sv, false},                      // twice, not allowed
      {u"12,1\0"sv u"1A,2\0"sv, false},                      // unknown tag
  };
  for (const Case& c : cases) {
    // A child whose tag has no record makes the set invalid.
    EXPECT_EQ(ReadTextSet(c.text)->Validate(records, 3), c.valid);
  }
  // With no records, only an empty set is valid.
  EXPECT_TRUE(CParamSet(0).Validate(records, 0));
  EXPECT_FALSE(ReadTextSet(u"12,1\0"sv)->Validate(records, 0));
  EXPECT_THROW(CParamSet(0).Validate(nullptr, 2), std::invalid_argument);
}

TEST(ParamSetTest, DumpWithAndWithoutDescriptions) {
  CParamSet set(0);
  // A description gives a tag, a flag that hides the value, and a name used in place of the id and
  // tag.
  const ParamDescription descriptions[] = {{0x12, false, "Available"}, {0x10, true, "Secret"}};
  set.SetDescriptions(descriptions, 2);
  set.SetInt32(2, 61, 0);
  set.SetInt8(2, 5, 0);
  set.SetInt8(3, -3, 0);
  const unsigned char bytes[] = {0x01, 0xFE};
  set.Add(std::make_unique<CByteArrayParameter>(4, bytes, 2));
  // Children are joined by ", ". A described child shows its name and type, a hidden one shows
  // ****, and an undescribed child shows its id, its decimal tag (3 << 3 | 0 = 24, 4 << 3 | 5 =
  // 37) and its type. Bytes are in hex, separated by " | ".
  EXPECT_EQ(Dump(set),
            "Parameter[Available | Int32]: (61), Parameter[Secret | Int8]: (****), "
            "Parameter[3 | 24 | Int8]: (-3), Parameter[4 | 37 | Byte Array]: (01 | FE)");
  EXPECT_THROW(set.SetDescriptions(nullptr, 1), std::invalid_argument);
  EXPECT_THROW(set.SetDescriptions(descriptions, 0), std::invalid_argument);
}

TEST(ParamSetTest, DamagedBinaryInputThrows) {
  struct Case {
    std::string bytes;  // a set, tag included
    const char* why;
  };
  const Case cases[] = {
      {std::string("\x06\x03\x0A\x01\x00\x00\x00", 7), "declared payload shorter than its child"},
      {std::string("\x06\x05\x0A\x01\x00", 5), "stream ends inside a child"},
      {std::string("\x06\x02\x07\x00", 4), "type 7"},
      {std::string("\x06\xFF\x10", 3), "stream ends inside the 16-bit length"},
      {std::string("\x06\x04\x0C\x08\x61\x62", 6), "string shorter than its length"},
  };
  for (const Case& c : cases) {
    EXPECT_ANY_THROW(ReadBinarySet(c.bytes)) << c.why;
  }
  try {
    ReadBinarySet(cases[0].bytes);
  } catch (const std::logic_error& e) {
    // The size mismatch is reported as a logic_error with this message.
    EXPECT_STREQ(e.what(), "Invalid parameter set size found.");
  }
  // A child cut off by the end of the stream is a stream failure, not a size error.
  EXPECT_THROW(ReadBinarySet(cases[1].bytes), std::ios_base::failure);

  // Nesting deeper than the limit is refused instead of recursing without bound.
  std::string deep;
  for (int i = 0; i < 200; ++i) {
    // Each pair opens another set with id 0, nesting 200 levels deep.
    deep += std::string("\x06\x02", 2);
  }
  EXPECT_THROW(ReadBinarySet(deep), std::logic_error);
}

TEST(ParamSetTest, DamagedTextInputThrows) {
  struct Case {
    std::u16string_view text;
    const char* message;
  };
  const Case cases[] = {
      {u"12\0"sv, "parameter value in set NOT found."},
      {u"100,1\0"sv, "Specified tag value exceeds maximum."},
      {u"17,1\0"sv, "Invalid parameter type found."},
      {u"12,100000000\0"sv, "generic parameter value NOT found."},
      {u"2D,0G\0"sv, "parameter value in set NOT found."},
  };
  for (const Case& c : cases) {
    try {
      ReadTextSet(c.text);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  std::u16string deep;
  for (int i = 0; i < 200; ++i) {
    // Each "E,1" holds exactly one child, the next level, so the nesting reaches 200 levels before
    // the innermost Int32.
    deep += std::u16string(u"E,1") + u'\0';
  }
  deep += std::u16string(u"12,1") + u'\0' + u'\0';
  EXPECT_THROW(ReadTextSet(deep), std::logic_error);

  // An inner NUL makes the string's text differ from its data.
  CStringParameter s(1);
  // The payload has length 3 with a NUL in the middle; the text form uses NUL as its separator, so
  // such a string cannot be written as text.
  std::istringstream in(std::string("\x03" "a\0b", 4));
  s.Read(in);
  std::u16string out;
  EXPECT_THROW(s.ToText(out), std::invalid_argument);
}
