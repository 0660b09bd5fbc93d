/*
 * Tests the parts that read and use the print-ticket definition database. These are XTEA
 * deciphering, resource decoding by flag bits, and text decoding by byte order mark. They also
 * include CPrintTicketDll, which reads version, data and side files beside a library, and
 * CPTDatabase, which selects a printer definition by driver name and rewrites the capabilities and
 * ticket mappers. Payloads are built with EncodeDbResource, so each check is a round trip through
 * DecodeDbResource. Files go into temporary directories, and the library tests load a copy of the
 * process's zlib so that its directory is the one holding those files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/modules/QVModVer.h"
#include "platform/system/File.h"
#include "platform/system/Library.h"
#include "printers/tickets/DbResource.h"
#include "printers/tickets/DecodeText.h"
#include "printers/tickets/PTDatabase.h"
#include "printers/tickets/PrintTicketDll.h"
#include "printers/tickets/SearchData.h"
#include "printers/tickets/Xtea.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TicketsTestSupport.h"

namespace {

std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void WriteFile(const std::string& path, const std::string& bytes) { qvtest::WriteBytes(path, bytes); }

// Returns the decoded bytes as text whatever the outcome, and reports success through ok only when
// the caller asks for it.
std::string Decode(std::uint32_t flags, const std::vector<unsigned char>& payload, bool* ok = nullptr) {
  std::vector<unsigned char> out;
  const bool result = DecodeDbResource(flags, payload.data(), payload.size(), out);
  if (ok) *ok = result;
  return {out.begin(), out.end()};
}

// Published XTEA vectors (32 cycles), with each 32-bit word given as a number.
TEST(Xtea, PublishedVectorsAndBothDecipheringsAgree) {
  struct Case {
    std::uint32_t key[4];
    std::uint32_t plain[2];
    std::uint32_t cipher[2];
  } cases[] = {
      {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}, {0x41424344, 0x45464748}, {0x497DF3D0, 0x72612CB5}},
      {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}, {0x41414141, 0x41414141}, {0xE78F2D13, 0x744341D8}},
      {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xA0390589, 0xF8B8EFA5}},
  };
  // Each vector must encipher to the listed words and decipher back, and the two block decipherers
  // must then agree on the same bytes.
  for (const Case& c : cases) {
    std::uint32_t v[2] = {c.plain[0], c.plain[1]};
    XteaEncipher(v, c.key);
    EXPECT_EQ(v[0], c.cipher[0]);
    EXPECT_EQ(v[1], c.cipher[1]);
    XteaDecipher(v, c.key);
    EXPECT_EQ(v[0], c.plain[0]);
    EXPECT_EQ(v[1], c.plain[1]);

    unsigned char in[8], a[8], b[8];
    // Words are laid out low byte first, so byte i of a word is the word shifted right by 8 * i.
    for (int i = 0; i < 4; ++i) {
      in[i] = static_cast<unsigned char>(c.cipher[0] >> (8 * i));
      in[4 + i] = static_cast<unsigned char>(c.cipher[1] >> (8 * i));
    }
    DecipherBlockA(in, a, c.key);
    DecipherBlockB(in, b, c.key);
    EXPECT_EQ(std::string(a, a + 8), std::string(b, b + 8));
    EXPECT_EQ(a[0], static_cast<unsigned char>(c.plain[0]));  // little-endian words
  }
}

TEST(DbResource, EveryFlagCombinationDecodesToTheText) {
  const std::string text = "<qv:printerdef DriverName=\"X\"></qv:printerdef>\nsome more text to pack";
  // Every combination of the three flag bits, alone and together, must round-trip the text and
  // report success.
  for (std::uint32_t flags : {0u, 1u, 2u, 4u, 3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(flags);
    bool ok = false;
    EXPECT_EQ(Decode(flags, EncodeDbResource(flags, text), &ok), text);
    EXPECT_TRUE(ok);
  }
  // Flag 0x4 is the same deciphering as 0x2, only done byte by byte.
  EXPECT_EQ(EncodeDbResource(2, text), EncodeDbResource(4, text));
  // Enciphered output must differ from the plain text padded with NULs to whole blocks: the
  // 69-byte text gets 3 NULs, making 72.
  EXPECT_NE(EncodeDbResource(2, text), Bytes(text + std::string(8 - text.size() % 8, '\0')));
}

TEST(DbResource, TrailingNulsAreDroppedAndBadPayloadsRefused) {
  // Decoding drops trailing NULs from the result.
  EXPECT_EQ(Decode(0, Bytes(std::string("abc\0\0\0", 6))), "abc");

  bool ok = true;
  // Flag 2 needs whole 8-byte blocks, and flag 1 needs room for a length before its stream.
  Decode(2, Bytes("1234567"), &ok);  // not whole blocks
  EXPECT_FALSE(ok);
  for (const std::string& payload : {std::string(), std::string("\x05\x00", 2)}) {
    ok = true;
    Decode(1, Bytes(payload), &ok);  // no room for the length
    EXPECT_FALSE(ok);
  }
  // A stated length above 16 MiB, and one that the stream does not fill.
  std::vector<unsigned char> packed = EncodeDbResource(1, "hello world");
  std::vector<unsigned char> huge = packed;
  huge[3] = 0x02;  // 0x020000xx bytes
  ok = true;
  Decode(1, huge, &ok);
  EXPECT_FALSE(ok);
  std::vector<unsigned char> longer = packed;
  // Raising the low length byte by one claims one byte more than the stream holds.
  longer[0] = static_cast<unsigned char>(longer[0] + 1);
  ok = true;
  Decode(1, longer, &ok);
  EXPECT_FALSE(ok);
  std::vector<unsigned char> garbage = packed;
  // Flipping every bit of byte 6, past the length, spoils the packed stream.
  garbage[6] ^= 0xFF;
  ok = true;
  Decode(1, garbage, &ok);
  EXPECT_FALSE(ok);
}

// UTF-8, UTF-16LE after FF FE, and UTF-16BE after FE FF all give the same UTF-8, and decoding
// stops at the first NUL character, so the trailing junk is dropped.
TEST(DecodeText, ByteOrderMarksAndUtf8GiveOneText) {
  const std::string expected = "Stapler \xC3\xBC\xE2\x82\xAC";  // ü €
  const std::string utf8 = expected + std::string("\0junk", 5);
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char16_t u : std::u16string(u"Stapler \u00FC\u20AC")) {
    le += static_cast<char>(u & 0xFF), le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF);
  }
  le += std::string("\0\0x\0", 4);
  for (const std::string& bytes : {utf8, le, be}) {
    std::string out;
    EXPECT_TRUE(DecodeText(bytes.data(), bytes.size(), out));
    EXPECT_EQ(out, expected);
  }
}

// An overlong form is refused and out is cleared even though it held "x". The log gives only the
// input's length, 10 characters plus 2 bad bytes making "12 bytes", and never its content.
TEST(DecodeText, InvalidUtf8IsRefusedAndOnlyItsLengthLogged) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  const std::string bytes = "pin=Sekr3t\xC0\xAF";  // an overlong form
  std::string out = "x";
  EXPECT_FALSE(DecodeText(bytes.data(), bytes.size(), out));
  EXPECT_TRUE(out.empty());
  const std::string file = log.RawFile();
  const std::string text = platform::Utf16LeBytesToUtf8(file.data(), file.size(), false);
  EXPECT_NE(text.find("12 bytes"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sekr3t"), std::string::npos) << text;
}

// The library is found, as the client finds it, in the directory of the module that asks: here a
// copy of a real shared library loaded from the test's directory.
class PrintTicketDllFiles : public ::testing::Test {
 protected:
  // An empty file takes the library's name so its path exists. The module actually opened is a
  // copy of the loaded libz in the same directory.
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_library = m_dir.File(PRINT_TICKET_LIBRARY);
    WriteFile(m_library, "");
    std::string zlib;
    for (const std::string& path : platform::LoadedModulePaths()) {
      if (path.find("/libz.so") != std::string::npos) zlib = path;
    }
    ASSERT_FALSE(zlib.empty());
    const std::string carrier = m_dir.File("libqvcarrier.so");
    std::filesystem::copy_file(zlib, carrier);
    ASSERT_TRUE(m_carrier.Open(carrier)) << m_carrier.ErrorText();
  }
  // The version file holds a little-endian 32-bit number, and the data file holds the flags word
  // followed by the encoded payload.
  void WriteDatabase(std::uint32_t version, std::uint32_t flags, const std::string& text) {
    WriteFile(m_library + ".XML_VERSION", Le32Bytes(version));
    const std::vector<unsigned char> payload = EncodeDbResource(flags, text);
    WriteFile(m_library + ".XML_DATA", Le32Bytes(flags) + std::string(payload.begin(), payload.end()));
  }
  // Each CPrintTicketDll is built on the carrier's handle, whose directory holds the files written
  // by the tests.
  CPrintTicketDll Dll() const { return CPrintTicketDll(m_carrier.Handle()); }

  qvtest::TicketsTempDir m_dir;
  std::string m_library;
  platform::Library m_carrier;
};

// The same dll reads the files again on each call. Version 0x1FFFF is read and 0x20000 is not, and
// a three-byte version file makes GetDbVersion fail with 0xFFFFFFFF and gives an empty text.
TEST_F(PrintTicketDllFiles, VersionDecidesWhetherTheDatabaseIsRead) {
  WriteDatabase(0x1FFFF, 7, "<defs/>");
  CPrintTicketDll dll = Dll();
  EXPECT_EQ(dll.LoadDbText(), "<defs/>");

  WriteDatabase(0x20000, 7, "<defs/>");
  EXPECT_EQ(dll.LoadDbText(), "");

  WriteFile(m_library + ".XML_VERSION", "\x01\x00\x00");
  DWORD version = 0;
  EXPECT_FALSE(dll.GetDbVersion(version));
  EXPECT_EQ(version, 0xFFFFFFFFu);
  EXPECT_EQ(dll.LoadDbText(), "");
}

// The library's file version comes from the version file beside it, in 16-bit parts.
TEST_F(PrintTicketDllFiles, FileVersionComesFromTheVersionFile) {
  CPrintTicketDll dll = Dll();
  DWORD ms = 1, ls = 1;
  // On failure the outputs are set to 0, as the 1s passed in show.
  EXPECT_FALSE(dll.GetFileVersion(ms, ls));  // no version file
  EXPECT_EQ(ms, 0u);
  struct Case {
    const char* content;
    bool read;
    DWORD ms, ls;
  };
  const Case cases[] = {
      {"2.5.7.11\n", true, 0x00020005u, 0x0007000Bu},
      {"9.4\r\nsecond line\n", true, 0x00090004u, 0u},
      {"65537.1.2.3", true, 0x00010001u, 0x00020003u},
      {"junk", false, 0u, 0u},
      {"", false, 0u, 0u},
  };
  for (const Case& c : cases) {
    WriteFile(m_library + ".version", c.content);
    EXPECT_EQ(dll.GetFileVersion(ms, ls), c.read) << c.content;
    EXPECT_EQ(ms, c.ms) << c.content;
    EXPECT_EQ(ls, c.ls) << c.content;
  }
  // With the library file gone, the version file beside it is no longer read.
  platform::RemoveFile(m_library);
  EXPECT_FALSE(Dll().GetFileVersion(ms, ls));  // no library
}

// Each fault gives the empty text: enciphered data that is not whole blocks, a data file too short
// for its flags word, or no data file at all.
TEST_F(PrintTicketDllFiles, ResourceFaultsGiveAnEmptyText) {
  CPrintTicketDll dll = Dll();
  WriteFile(m_library + ".XML_VERSION", Le32Bytes(1));
  WriteFile(m_library + ".XML_DATA", Le32Bytes(2) + "1234567");  // enciphered, not whole blocks
  EXPECT_EQ(dll.LoadDbText(), "");
  WriteFile(m_library + ".XML_DATA", "\x01");
  EXPECT_EQ(dll.LoadDbText(), "");
  platform::RemoveFile(m_library + ".XML_DATA");
  EXPECT_EQ(dll.LoadDbText(), "");
}

// The XML file beside the library ("libRERaduzAdozud.xml") comes in front of the library's own
// definitions.
TEST_F(PrintTicketDllFiles, SideFileComesBeforeTheLibrarysDefinitions) {
  WriteDatabase(1, 3, "<qv:printerdef DriverName=\"D\"><qv:replacer name=\"Feature:JobHolePunch\">lib:Punch"
                      "</qv:replacer></qv:printerdef>");
  CPrintTicketDll dll = Dll();
  CPTDatabase plain;
  ASSERT_TRUE(plain.LoadFromDll(dll));
  CSearchData search;
  search.m_driverName = "D";
  ASSERT_TRUE(plain.SelectPrinterDef(&search));
  EXPECT_NE(plain.GetCapabilitiesMapper().find("name=\"lib:Punch\""), std::string::npos);

  // The side file is read on the next LoadFromDll, and its definition for D wins over the
  // library's.
  WriteFile(m_dir.File("libRERaduzAdozud.xml"),
            "<qv:printerdef DriverName=\"D\"><qv:replacer name=\"Feature:JobHolePunch\">side:Punch"
            "</qv:replacer></qv:printerdef>");
  CPTDatabase db;
  ASSERT_TRUE(db.LoadFromDll(dll));
  ASSERT_TRUE(db.SelectPrinterDef(&search));
  EXPECT_NE(db.GetCapabilitiesMapper().find("name=\"side:Punch\""), std::string::npos);
}

// Definitions as the tests' database holds them: the first for driver "Acme Finisher" renames
// the staple feature; a decoy that names driver B inside A's body; B's own definition.
const char kDatabase[] = R"(<?xml version="1.0"?>
<qv:printerdefs>
<qv:printerdef DriverName="Acme Finisher">
  <qv:replacer name="Feature:JobStapleAllDocuments">ns0000:AcmeStaple</qv:replacer>
  <qv:cap name="Staple">
    <qv:enumreplacer name="Options:JobHolePunch">
      <qv:enumvalue name="psk:StapleTopRight">ns0000:Corner</qv:enumvalue>
    </qv:enumreplacer>
    <qv:enumreplacer name="Options:JobStapleAllDocuments">
      <qv:enumvalue name="psk:StapleTopLeft">ns0000:Corner</qv:enumvalue>
    </qv:enumreplacer>
  </qv:cap>
  <qv:note text='DriverName="Bravo Binder"'/>
</qv:printerdef>
<qv:printerdef drivername="bravo BINDER">
  <qv:cap name="Bind">
    <qv:replacer name="Feature:JobBindAllDocuments">ns0000:BravoBind</qv:replacer>
  </qv:cap>
  <qv:replacer name="ParameterDef:JobBindAllDocumentsGutter">ns0000:BravoGutter</qv:replacer>
  <qv:replacer name="NoColonHere">ns0000:Nothing</qv:replacer>
</qv:printerdef>
<qv:printerdef DriverName="Charlie Broken">
  <qv:cap name="Staple"/>
</qv:printerdefs>
)";

CSearchData Search(const std::string& driver) {
  CSearchData search;
  search.m_driverName = driver;
  return search;
}

// An empty path still loads. Driver names match without regard to case, in both the attribute name
// and its value.
TEST(PTDatabase, SelectsByDriverNameWithoutRegardToCase) {
  CPTDatabase db;
  ASSERT_TRUE(db.LoadCustomDb("", true));
  qvtest::TicketsTempDir dir;
  WriteFile(dir.Path() + "/db.xml", kDatabase);
  ASSERT_TRUE(db.LoadCustomDb(dir.Path() + "/db.xml", true));

  CSearchData bravo = Search("Bravo Binder");
  ASSERT_TRUE(db.SelectPrinterDef(&bravo));
  // The definition that carries the attribute, not the element that mentions the name.
  const std::string caps = db.GetCapabilitiesMapper();
  EXPECT_NE(caps.find("<psf:Feature name=\"ns0000:BravoBind\""), std::string::npos);
  // Acme's staple renaming is absent, so only the selected definition applies.
  EXPECT_NE(caps.find("<psf:Feature name=\"psk:JobStapleAllDocuments\""), std::string::npos);
  // A parameter definition renames the ticket's parameter as well.
  EXPECT_NE(caps.find("<psf:ParameterDef name=\"ns0000:BravoGutter\""), std::string::npos);
  EXPECT_NE(db.GetTicketMapper().find("<psf:ParameterInit name=\"ns0000:BravoGutter\""), std::string::npos);

  CSearchData acme = Search("ACME FINISHER");
  ASSERT_TRUE(db.SelectPrinterDef(&acme));
  EXPECT_NE(db.GetCapabilitiesMapper().find("<psf:Feature name=\"ns0000:AcmeStaple\""), std::string::npos);

  // A failed selection puts the mappers back to those of a fresh database, while an empty name and
  // a null search both succeed.
  CSearchData nobody = Search("Nobody");
  EXPECT_FALSE(db.SelectPrinterDef(&nobody));
  EXPECT_EQ(db.GetCapabilitiesMapper(), CPTDatabase().GetCapabilitiesMapper());
  CSearchData empty = Search("");
  EXPECT_TRUE(db.SelectPrinterDef(&empty));
  EXPECT_TRUE(db.SelectPrinterDef(nullptr));
}

TEST(PTDatabase, MissingClosingTagSelectsNothingAndCustomFilesComeFirst) {
  qvtest::TicketsTempDir dir;
  WriteFile(dir.Path() + "/db.xml", kDatabase);
  // A UTF-16 custom file with its own definition for Acme, loaded later and so in front.
  std::string custom = "\xFF\xFE";
  for (char c : std::string("<qv:printerdef DriverName=\"Acme Finisher\"><qv:replacer "
                            "name=\"Feature:JobHolePunch\">ns0001:Holes</qv:replacer></qv:printerdef>")) {
    custom += c, custom += '\0';
  }
  WriteFile(dir.Path() + "/custom.xml", custom);

  CPTDatabase db;
  ASSERT_TRUE(db.LoadCustomDb(dir.Path() + "/db.xml", true));
  // Charlie's definition has no closing tag, so it is never selected.
  CSearchData broken = Search("Charlie Broken");
  EXPECT_FALSE(db.SelectPrinterDef(&broken));
  EXPECT_EQ(db.GetCapabilitiesMapper(), CPTDatabase().GetCapabilitiesMapper());

  ASSERT_TRUE(db.LoadCustomDb(dir.Path() + "/custom.xml", true));
  CSearchData acme = Search("Acme Finisher");
  ASSERT_TRUE(db.SelectPrinterDef(&acme));
  // The custom file's definition replaces Acme's whole definition instead of merging with it, so
  // AcmeStaple is gone.
  const std::string caps = db.GetCapabilitiesMapper();
  EXPECT_NE(caps.find("name=\"ns0001:Holes\""), std::string::npos);
  EXPECT_EQ(caps.find("AcmeStaple"), std::string::npos);

  testing::internal::CaptureStderr();
  // A missing file fails and writes its path with errno 2 and its message to stderr.
  EXPECT_FALSE(db.LoadCustomDb(dir.Path() + "/missing.xml", true));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("could not open '" + dir.Path() + "/missing.xml'! Error 2 (No such file or directory)"),
            std::string::npos)
      << said;
}

TEST(PTDatabase, OptionNamesTranslateThroughTheMatchingEnumReplacer) {
  CPTDatabase db;
  qvtest::TicketsTempDir dir;
  WriteFile(dir.Path() + "/db.xml", kDatabase);
  ASSERT_TRUE(db.LoadCustomDb(dir.Path() + "/db.xml", true));
  // Before any selection, names pass through unchanged.
  EXPECT_EQ(db.GetCapabilityReplacements("TStapleCapabilities", "ns0000:Corner"), "ns0000:Corner");  // none selected
  CSearchData acme = Search("Acme Finisher");
  ASSERT_TRUE(db.SelectPrinterDef(&acme));
  // The punch-named replacer inside the staple cap is passed over.
  EXPECT_EQ(db.GetCapabilityReplacements("TStapleCapabilities", "ns0000:Corner"), "psk:StapleTopLeft");
  EXPECT_EQ(db.GetCapabilityReplacements("TStapleDefault", "ns0000:Corner"), "psk:StapleTopLeft");
  EXPECT_EQ(db.GetCapabilityReplacements("TStapleDefault", "ns0000:Other"), "ns0000:Other");
  EXPECT_EQ(db.GetCapabilityReplacements("TPunchCapabilities", "ns0000:Corner"), "ns0000:Corner");
  // With false the translation runs the other way, from the standard name to the replacement.
  EXPECT_EQ(db.GetCapabilityReplacements("TStapleCapabilities", "psk:StapleTopLeft", false), "ns0000:Corner");
}

TEST(PTDatabase, ReplacementsAreNotSearchedAgain) {
  // The pattern matches regardless of case, so the upper-case copy counts too, and both copies end
  // up as the replacement text.
  std::string mapper = "<psf:Feature name=\"psk:A\"/> <PSF:FEATURE NAME=\"PSK:A\"/>";
  // Searching resumes after each inserted text, so a replacement that contains the pattern is not
  // replaced again. That gives 2 here, and 0 when nothing matches.
  EXPECT_EQ(CPTDatabase::ReplaceInMapper(mapper, "<psf:Feature name=\"psk:A\"",
                                         "<psf:Feature name=\"psk:A\" x=\"<psf:Feature name=\"psk:A\""),
            2);
  EXPECT_EQ(mapper,
            "<psf:Feature name=\"psk:A\" x=\"<psf:Feature name=\"psk:A\"/> "
            "<psf:Feature name=\"psk:A\" x=\"<psf:Feature name=\"psk:A\"/>");
  std::string none = "abc";
  EXPECT_EQ(CPTDatabase::ReplaceInMapper(none, "x", "y"), 0);
}

}  // namespace
