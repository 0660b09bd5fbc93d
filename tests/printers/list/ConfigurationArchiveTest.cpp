/*
 * Tests the CConfiguration archive: the byte positions of the stored items, full round trips,
 * older schemas that take missing items from the reader's own configuration, truncated input,
 * input that arrives in pieces, and malformed content. Bytes and Le32 build expected byte strings.
 * VectorPrinters supplies the printers to write, and CPrinterListArchive collects the printers
 * read. OlderStream builds streams of each schema by hand. Items are 4-byte values starting at
 * offset 20, so item k lies at 20 + (k - 1) * 4.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/config/Configuration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationReader.h"
#include "printers/list/PrinterArchive.h"
#include "printers/list/PrinterListArchive.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  // Each value is cut to its low byte.
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string Le32(std::uint32_t v) {
  // Little-endian with the low byte first: Le32(99) gives 99, 0, 0, 0.
  return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// Fills the class, driver and port fields too, so a round trip compares non-empty strings.
CPrinterInfo Printer(int id, const std::string& name, BOOL enabled = TRUE) {
  CPrinterInfo p;
  p.m_nID = id;
  p.m_strName = name;
  p.m_strClass = "PS";
  p.m_strDriver = "Generic";
  p.m_bEnabled = enabled;
  p.m_strPort = "cups";
  return p;
}

// Printers written from a plain vector; read through the list's own reader into kept records.
struct VectorPrinters : CPrinterListArchive {
  // Only the write side is overridden: Count supplies item 7, and StoreAll writes each printer
  // through one CPrinterArchive.
  VectorPrinters() : CPrinterListArchive(nullptr) {}
  std::unique_lock<std::recursive_mutex> LockForStore() override { return std::unique_lock(lock); }
  std::int32_t Count() override { return static_cast<std::int32_t>(printers.size()); }
  void StoreAll(CArchive& archive) override {
    CPrinterArchive out(archive);
    for (CPrinterInfo& p : printers) out.WriteObject(p);
  }
  std::recursive_mutex lock;
  std::vector<CPrinterInfo> printers;
};

// An archive of the stored layout of `schema` (connection settings of schema `connSchema`), as
// older writers made them, with the printers written by the printer records themselves.
std::string OlderStream(unsigned schema, unsigned connSchema, std::vector<CPrinterInfo> printers = {}) {
  CArchive out;
  out.WriteNewObjectRef("CConfiguration", schema);
  // Fifteen items. Item 1 is the client flags 0x80, item 7 the printer count, item 8 the module
  // count 0, item 9 the port 4100 and item 15 the marker 99.
  for (std::int32_t v : {0x80, 1, 0, 64000, 17, 4096, static_cast<std::int32_t>(printers.size()), 0, 4100, 3, 0, 2,
                         0, 0, 99}) {
    out.WriteInt(v);
  }
  out.WriteString("Selected");
  out.WriteInt(5);
  CPrinterArchive printerOut(out);
  for (CPrinterInfo& p : printers) printerOut.WriteObject(p);
  out.WriteInt(1);
  out.WriteString("PS");
  if (schema >= 2) {
    // Each higher schema appends items in this order; a reader of an older schema takes those
    // items from the context's own configuration.
    out.WriteNewObjectRef("CQVConnInfo", connSchema);
    out.WriteInt(MODE_CONNSVC);
    out.WriteString("gateway");
    for (std::int32_t v : {5000, 34, 12, 60}) out.WriteInt(v);
    // The keep-alive 45 exists only from connection schema 3 on.
    if (connSchema >= 3) out.WriteInt(45);
  }
  if (schema >= 3) {
    out.WriteNewObjectRef("CQVModVer", 8);
    out.WriteString("<ClientInfo/>");
  }
  if (schema >= 4) out.WriteInt(0);
  if (schema >= 5) out.WriteString("remote-cert");
  if (schema >= 6) out.WriteString("remote-reserved");
  if (schema >= 7) out.WriteInt(3);
  if (schema >= 8) out.WriteString("Connected");
  return out.Bytes();
}

class ConfigurationArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values the older schemas lack; Load passes own as the source for them.
    own.m_ConnInfo.m_nConnMode = 0;
    own.m_ConnInfo.m_ConnSvc.m_strConnServer = "own-gateway";
    own.m_ConnInfo.m_nKeepAlive = 77;
    own.m_strCertName = "own-cert";
    own.m_strReserved = "own-reserved";
    own.m_nCertStore = 9;
  }
  std::string Store(CConfiguration& config) {
    CArchive out;
    // Writing needs no own configuration, so that slot is null.
    CConfigurationArchiveContext context{&writer, nullptr, FALSE};
    config.Store(out, context);
    return out.Bytes();
  }
  std::unique_ptr<CConfiguration> Load(const std::string& bytes, CArchive::Error expected = CArchive::Error::None) {
    CArchive in(bytes);
    CConfigurationArchiveContext context{&reader, &own, FALSE};
    auto config = CConfiguration::Load(in, context);
    // Checks that the error state and the null result agree: a configuration comes back exactly
    // when there is no error.
    EXPECT_EQ(in.GetError(), expected) << in.GetErrorText();
    EXPECT_EQ(config != nullptr, expected == CArchive::Error::None);
    return config;
  }

  CConfiguration own;
  VectorPrinters writer;
  CPrinterListArchive reader{nullptr};
};

}  // namespace

TEST_F(ConfigurationArchiveTest, AnEmptyListWritesTheConfigurationHeaderAndNoPrinters) {
  CConfiguration config;
  const std::string bytes = Store(config);
  // The class header takes 20 bytes, so the first 24 bytes hold it and item 1.
  EXPECT_EQ(bytes.substr(0, 24), Bytes({0xFF, 0xFF, 0x08, 0x00, 0x0E, 0x00}) + "CConfiguration" + Le32(0));
  // Items 7 and 8 (printer and module counts) are 0; item 15 is the marker 99; then the empty
  // selected printer, item 17 and at once the printer-class count.
  EXPECT_EQ(bytes.substr(20 + 6 * 4, 8), Le32(0) + Le32(0));
  EXPECT_EQ(bytes.substr(20 + 14 * 4, 4), Le32(99));
  // Offset 20 + 15 * 4 = 80 follows item 15.
  EXPECT_EQ(bytes.substr(20 + 15 * 4, 12), Bytes({0xFF, 0xFE, 0xFF, 0x00}) + Le32(0) + Le32(0));
  EXPECT_EQ(bytes.substr(20 + 15 * 4 + 12, 17), Bytes({0xFF, 0xFF, 0x08, 0x00, 0x0B, 0x00}) + "CQVConnInfo");
}

TEST_F(ConfigurationArchiveTest, PrintersTakeIndicesAfterTheConfiguration) {
  writer.printers = {Printer(3, "A"), Printer(8, "B")};
  CConfiguration config;
  const std::string bytes = Store(config);
  // Printers start at 88: after the 80 bytes up to item 15, plus 4 bytes of empty string and 4 of
  // item 17.
  const std::size_t printers = 20 + 15 * 4 + 8;
  EXPECT_EQ(bytes.substr(20 + 6 * 4, 4), Le32(2));
  EXPECT_EQ(bytes.substr(printers, 18), Bytes({0xFF, 0xFF, 0x01, 0x00, 0x0C, 0x00}) + "CPrinterInfo");
  // The search starts past the first record's 18-byte class header, so it finds the second
  // record's reference.
  const std::size_t second = bytes.find(Bytes({0x03, 0x80}), printers + 18);
  ASSERT_NE(second, std::string::npos);
  // Between the two: the first record alone (no other object reference).
  CArchive in(std::string_view(bytes).substr(printers + 18, second - printers - 18));
  CPrinterArchive records(in);
  CPrinterInfo first;
  ASSERT_TRUE(first.Serialize(records));
  EXPECT_EQ(first.m_strName, "A");
  // The reader stops exactly at the end of the slice, so the first record takes every byte up to
  // the second reference.
  EXPECT_EQ(in.GetMark().pos, second - printers - 18);

  // Load fills reader, whose records keep the order of the stream.
  auto back = Load(bytes);
  ASSERT_EQ(reader.Records().size(), 2u);
  EXPECT_EQ(reader.Records()[1]->m_nID, 8);
  EXPECT_EQ(reader.Records()[1]->m_strDriver, "Generic");
}

TEST_F(ConfigurationArchiveTest, EveryItemRoundTrips) {
  writer.printers = {Printer(3, "A", TRUE), Printer(4, "B \xE2\x82\xAC", FALSE)};
  CConfiguration config;
  config.m_bAdminOnly = 1;
  config.m_nBandwidth = 128000;
  config.m_nBillingID = 42;
  config.m_nPacketSize = 8192;
  config.m_nPort = 4010;
  config.m_nStartDelay = 2;
  config.m_nTrashInterval = 3;
  config.m_bDefaultState = 0;
  config.m_bUseWDefault = 0;
  config.m_strSelectedPrinter = "B \xE2\x82\xAC";
  config.m_nReserved = 6;
  config.m_lstPrinterClasses = {"PCL5", "PS"};
  config.m_ConnInfo.m_nConnMode = MODE_CONNSVC;
  config.m_ConnInfo.m_ConnSvc = {12, 34, 5000, 60, "gw.example"};
  config.m_ConnInfo.m_nKeepAlive = 30;
  config.m_pModVer->m_strClientVersion = "1.2.3";
  config.m_bSendProperties = FALSE;
  config.m_strCertName = "cert";
  config.m_strReserved = "r";
  config.m_nCertStore = 2;

  const std::string bytes = Store(config);
  CConfiguration::SetSettingsGuiMode(TRUE);  // module versions are taken over only by a settings GUI
  auto back = Load(bytes);
  CConfiguration::SetSettingsGuiMode(FALSE);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->m_nVersion, 8);
  EXPECT_EQ(back->m_bAdminOnly, 1);
  EXPECT_EQ(back->m_nBandwidth, 128000);
  EXPECT_EQ(back->m_nBillingID, 42);
  EXPECT_EQ(back->m_nPacketSize, 8192);
  EXPECT_EQ(back->m_nPort, 4010);
  EXPECT_EQ(back->m_nStartDelay, 2);
  EXPECT_EQ(back->m_nTrashInterval, 3);
  EXPECT_EQ(back->m_bDefaultState, 0);
  EXPECT_EQ(back->m_bUseWDefault, 0);
  EXPECT_EQ(back->m_strSelectedPrinter, "B \xE2\x82\xAC");
  EXPECT_EQ(back->m_nReserved, 6);
  EXPECT_EQ(back->m_lstPrinterClasses, (std::vector<std::string>{"PCL5", "PS"}));
  EXPECT_EQ(back->m_ConnInfo.m_nConnMode, MODE_CONNSVC);
  EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_strConnServer, "gw.example");
  EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnUID, 12u);
  EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnAuthKey, 34u);
  EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnPort, 5000u);
  EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_nConnWait, 60u);
  EXPECT_EQ(back->m_ConnInfo.m_nKeepAlive, 30);
  EXPECT_EQ(back->m_pModVer->m_strClientVersion, "1.2.3");
  EXPECT_EQ(back->m_bSendProperties, FALSE);
  EXPECT_EQ(back->m_strCertName, "cert");
  EXPECT_EQ(back->m_strReserved, "r");
  EXPECT_EQ(back->m_nCertStore, 2);
  // Item 28: the writer's connection state (a gateway configuration, not connected).
  EXPECT_FALSE(back->m_strConnStatus.empty());
  // The reader's records must carry the name, including its multibyte characters, and the FALSE
  // enabled flag.
  ASSERT_EQ(reader.Records().size(), 2u);
  EXPECT_EQ(reader.Records()[1]->m_strName, "B \xE2\x82\xAC");
  EXPECT_EQ(reader.Records()[1]->m_bEnabled, FALSE);
}

TEST_F(ConfigurationArchiveTest, OlderSchemasTakeTheMissingItemsFromTheReader) {
  struct Case {
    unsigned schema;
    unsigned connSchema;
    std::string server;
    int keepAlive;
    BOOL sendProperties;
    std::string certName;
    std::string reserved;
    int certStore;
    std::string status;
  } cases[] = {
      {1, 0, "own-gateway", 77, FALSE, "own-cert", "own-reserved", 9, ""},
      {2, 2, "gateway", 77, FALSE, "own-cert", "own-reserved", 9, ""},
      {3, 3, "gateway", 45, FALSE, "own-cert", "own-reserved", 9, ""},
      {5, 3, "gateway", 45, FALSE, "remote-cert", "own-reserved", 9, ""},
      {7, 8, "gateway", 45, FALSE, "remote-cert", "remote-reserved", 3, ""},
      {8, 8, "gateway", 45, FALSE, "remote-cert", "remote-reserved", 3, "Connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    auto back = Load(OlderStream(c.schema, c.connSchema, {Printer(2, "P")}));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_nVersion, static_cast<int>(c.schema));
    EXPECT_EQ(back->m_nClientFlags, 0x80);
    EXPECT_EQ(back->m_nPort, 4100);
    EXPECT_EQ(back->m_strSelectedPrinter, "Selected");
    EXPECT_EQ(back->m_ConnInfo.m_ConnSvc.m_strConnServer, c.server);
    EXPECT_EQ(back->m_ConnInfo.m_nKeepAlive, c.keepAlive);
    EXPECT_EQ(back->m_bSendProperties, c.sendProperties);
    EXPECT_EQ(back->m_strCertName, c.certName);
    EXPECT_EQ(back->m_strReserved, c.reserved);
    EXPECT_EQ(back->m_nCertStore, c.certStore);
    EXPECT_EQ(back->m_strConnStatus, c.status);
    ASSERT_EQ(reader.Records().size(), 1u);
  }
}

TEST_F(ConfigurationArchiveTest, EveryTruncationPointRefusesTheArchive) {
  writer.printers = {Printer(3, "A"), Printer(8, "B")};
  CConfiguration config;
  const std::string bytes = Store(config);
  // A reader tries again as more bytes arrive: an archive that merely ends early logs no error.
  testing::internal::CaptureStderr();
  // Every prefix shorter than the whole must give no configuration and the Truncated error, never
  // Malformed.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    CArchive in(std::string_view(bytes).substr(0, length));
    // A new reader for each prefix, so records do not pile up across attempts.
    CPrinterListArchive printers(nullptr);
    CConfigurationArchiveContext context{&printers, &own, FALSE};
    ASSERT_EQ(CConfiguration::Load(in, context), nullptr) << length;
    ASSERT_EQ(in.GetError(), CArchive::Error::Truncated) << length << ": " << in.GetErrorText();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Counts the printer reads of a reader.
struct CountingPrinters : CPrinterListArchive {
  CountingPrinters() : CPrinterListArchive(nullptr) {}
  // Counts every attempt, including those that stop for lack of bytes and are tried again.
  bool LoadNext(CArchive& archive) override {
    ++reads;
    return CPrinterListArchive::LoadNext(archive);
  }
  int reads = 0;
};

TEST_F(ConfigurationArchiveTest, AnArchiveArrivingInPiecesIsReadOnNotReadAgain) {
  std::vector<CPrinterInfo> printers;
  for (int id = 1; id <= 40; ++id) printers.push_back(Printer(id, "Printer " + std::to_string(id)));
  const std::string whole = OlderStream(8, 8, printers);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{511}, whole.size()}) {
    SCOPED_TRACE(piece);
    CountingPrinters counted;
    CConfigurationReader reader(CConfigurationArchiveContext{&counted, &own, FALSE});
    std::string arrived;
    CArchive in{std::string_view()};
    CConfigurationReader::Status status = CConfigurationReader::Status::Incomplete;
    // Each pass appends the next piece and hands the whole buffer so far to Extend, since growing
    // arrived may move its storage.
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      // Status must still be Incomplete before each piece, so Done can come only with the last
      // one.
      ASSERT_EQ(status, CConfigurationReader::Status::Incomplete) << at;
      arrived += whole.substr(at, piece);  // the stream may move as it grows
      in.Extend(arrived);
      status = reader.Read(in);
    }
    ASSERT_EQ(status, CConfigurationReader::Status::Done) << in.GetErrorText();
    const std::unique_ptr<CConfiguration> config = reader.Take();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->m_nPort, 4100);
    EXPECT_EQ(config->m_strSelectedPrinter, "Selected");
    EXPECT_EQ(config->m_lstPrinterClasses, std::vector<std::string>{"PS"});
    EXPECT_EQ(config->m_ConnInfo.m_ConnSvc.m_strConnServer, "gateway");
    EXPECT_EQ(config->m_strConnStatus, "Connected");
    ASSERT_EQ(counted.Records().size(), printers.size());
    EXPECT_EQ(counted.Records().back()->m_strName, "Printer 40");
    // A printer is read again only when the bytes its last read lacked have come: a few times
    // per item of the record (a string's marker, length and characters), however small the
    // pieces, and never once per piece for every printer before it.
    EXPECT_LE(counted.reads, 30 * static_cast<int>(printers.size()));
  }
}

TEST_F(ConfigurationArchiveTest, BadContentRefusesTheArchiveWhole) {
  const std::string good = OlderStream(8, 8, {Printer(2, "P"), Printer(3, "Q"), Printer(4, "R")});
  // Item 7 lies at 44; items 8 and 9 follow at 48 and 52.
  const std::size_t count = 20 + 6 * 4;
  const std::size_t modules = count + 4;
  const std::size_t port = count + 8;
  const std::size_t secondPrinter = good.find(Bytes({0x03, 0x80}));
  // patched overwrites bytes in place and keeps the length; replaced swaps the first match of
  // what, and the length may change.
  const auto patched = [&](std::size_t at, const std::string& with) {
    std::string s = good;
    s.replace(at, with.size(), with);
    return s;
  };
  const auto replaced = [&](const std::string& what, const std::string& with) {
    std::string s = good;
    s.replace(good.find(what), what.size(), with);
    return s;
  };
  struct Case {
    const char* what;
    std::string stream;
    std::string fault;
  } cases[] = {
      {"NULL printer among three", patched(secondPrinter, Bytes({0, 0})), "NULL printer"},
      {"printer repeated", patched(secondPrinter, Bytes({0x04, 0x00})), "repeated printer"},
      {"duplicate ID", OlderStream(8, 8, {Printer(2, "P"), Printer(2, "Q")}), "refuses"},
      {"invalid ID", OlderStream(8, 8, {Printer(0, "P")}), "refuses"},
      {"unknown class", patched(good.find("CQVConnInfo"), "CQVConnInfX"), "CQVConnInfX"},
      {"wrong class", replaced(Bytes({0xFF, 0xFF, 8, 0, 9, 0}) + "CQVModVer", Bytes({0x07, 0x80})),
       "\"CQVConnInfo\" where \"CQVModVer\""},
      {"negative printer count", patched(count, Le32(0xFFFFFFFF)), "printer count -1"},
      {"printer count above bound", patched(count, Le32(100001)), "printer count 100001"},
      {"negative module count", patched(modules, Le32(0x80000000)), "module count"},
      {"port out of range", patched(port, Le32(70000)), "70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CArchive in(c.stream);
    CPrinterListArchive printers(nullptr);
    CConfigurationArchiveContext context{&printers, &own, FALSE};
    // Stderr is captured for every case, but only the NULL printer case checks it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CConfiguration::Load(in, context), nullptr);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(in.GetError(), CArchive::Error::Malformed) << in.GetErrorText();
    EXPECT_NE(in.GetErrorText().find(c.fault), std::string::npos) << in.GetErrorText();
    // A printer the stream really spoils is still an error the administrator sees.
    if (c.fault == "NULL printer") {
      EXPECT_NE(logged.find("Got invalid printer from stream!"), std::string::npos) << logged;
    }
  }
}

TEST_F(ConfigurationArchiveTest, ModulesOfOlderWritersAreReadAndDropped) {
  std::string stream = OlderStream(8, 8);
  // Two modules (one NULL) after the printers: the module count is item 8.
  CArchive modules;
  modules.WriteWord(0);  // a null object reference
  modules.WriteNewObjectRef("CExternModul", 1);
  modules.WriteString("second");
  modules.WriteString("first");
  // Finds the class count of 1 followed by the string PS, which marks where modules end.
  const std::size_t classCount = stream.find(Le32(1) + Bytes({0xFF, 0xFE, 0xFF, 2, 'P', 0}));
  ASSERT_NE(classCount, std::string::npos);
  stream.insert(classCount, modules.Bytes());
  stream.replace(20 + 7 * 4, 4, Le32(2));
  auto back = Load(stream);
  ASSERT_NE(back, nullptr);
  // The class list and status read correctly only if the reader consumed the inserted modules
  // exactly.
  EXPECT_EQ(back->m_lstPrinterClasses, (std::vector<std::string>{"PS"}));
  EXPECT_EQ(back->m_strConnStatus, "Connected");
}
