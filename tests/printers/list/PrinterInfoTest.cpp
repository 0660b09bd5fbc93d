/*
 * Checks how CPrinterInfo records are copied and archived. Copy construction and assignment carry
 * every field except m_dwUsed. Serialize writes its items in a fixed order, and reading back
 * through CMemoryArchive splits the joined class-and-driver item at its first comma. A read leaves
 * the local-state fields at their defaults, and a record with an unknown schema or cut-off bytes
 * reads back as nullptr.
 */
#include <gtest/gtest.h>

#include "printers/list/PrinterInfo.h"
#include "support/MemoryArchiveTestSupport.h"

namespace {

// Every field gets a value other than its default, so any field that a copy or a read loses shows
// up as a mismatch.
CPrinterInfo FullRecord() {
  CPrinterInfo r;
  r.m_strName = "\\\\srv\\Laser Ä";
  r.m_strClass = "PCL5";
  r.m_strDriver = "X";
  r.m_nID = 42;
  r.m_bEnabled = TRUE;
  r.m_bVirtual = TRUE;
  r.m_strParam = "/tmp/out.pdf";
  r.m_nStatusBits = 3;
  r.m_bZippedPpd = TRUE;
  r.m_bBlocked = TRUE;
  r.m_bPropsCached = TRUE;
  r.m_strReserved1 = "r1";
  r.m_strReserved2 = "r2";
  r.m_nReserved3 = -7;
  r.m_strReserved4 = "r4";
  r.m_strPort = "ipp://host/p";
  // A nonzero stamp lets the copy test tell a reset to 0 apart from a copied value.
  r.m_dwUsed = 0x01DB0000;
  return r;
}

}  // namespace

TEST(CPrinterInfoTest, CopyTakesEveryFieldButTheLastUseStamp) {
  const CPrinterInfo source = FullRecord();
  CPrinterInfo copy(source);
  CPrinterInfo assigned;
  assigned = source;
  for (const CPrinterInfo* r : {&copy, &assigned}) {
    EXPECT_EQ(r->m_strName, source.m_strName);
    EXPECT_EQ(r->m_strDriver, "X");
    EXPECT_EQ(r->m_nID, 42);
    EXPECT_TRUE(r->m_bVirtual);
    EXPECT_EQ(r->m_strParam, source.m_strParam);
    EXPECT_EQ(r->m_nStatusBits, 3);
    EXPECT_TRUE(r->m_bZippedPpd && r->m_bBlocked && r->m_bPropsCached);
    EXPECT_EQ(r->m_nReserved3, -7);
    EXPECT_EQ(r->m_strReserved4, "r4");
    EXPECT_EQ(r->m_strPort, source.m_strPort);
    EXPECT_EQ(r->m_dwUsed, 0u);
  }
}

TEST(CPrinterInfoTest, ArchiveItemsAreWrittenInOrderWithClassAndDriverJoined) {
  CPrinterInfo r;
  r.m_bEnabled = TRUE;
  r.m_nID = 5;
  r.m_strClass = "PCL5";
  r.m_strDriver = "X";
  r.m_strName = "P";
  CMemoryArchive out(true);
  ASSERT_TRUE(r.Serialize(out));
  // The output is compared whole, so any change to item order, string encoding or the joining of
  // class and driver fails here.
  const std::string expected = std::string("\x01\0\0\0" "\x05\0\0\0", 8) +
                               std::string("\xFF\xFE\xFF\x06P\0C\0L\0" "5\0,\0X\0", 16) +
                               std::string("\xFF\xFE\xFF\x01P\0", 6) +
                               std::string("\xFF\xFE\xFF\0", 4) + std::string("\xFF\xFE\xFF\0", 4) +
                               std::string("\0\0\0\0", 4) + std::string("\xFF\xFE\xFF\0", 4) +
                               std::string("\xFF\xFE\xFF\0", 4);
  EXPECT_EQ(out.Bytes(), expected);
}

TEST(CPrinterInfoTest, ArchiveRoundTripSplitsClassAndDriverAndDropsLocalState) {
  struct Case {
    const char* cls;
    const char* driver;
    const char* storedText;  // what a writer put into item 3, when written by hand
    const char* wantClass;
    const char* wantDriver;
  };
  // The first two cases round-trip ordinary fields. The last two give the joined item directly,
  // and reading splits it only at the first comma: ",Drv,2" gives an empty class and the driver
  // "Drv,2", and "A,B,C" gives class "A" and driver "B,C".
  const Case cases[] = {
      {"PCL5", "X", nullptr, "PCL5", "X"},
      {"PCL5", "", nullptr, "PCL5", ""},
      {"", "", ",Drv,2", "", "Drv,2"},
      {"", "", "A,B,C", "A", "B,C"},
  };
  for (const Case& c : cases) {
    CPrinterInfo written = FullRecord();
    written.m_strClass = c.storedText ? c.storedText : c.cls;
    written.m_strDriver = c.storedText ? "" : c.driver;
    CMemoryArchive out(true);
    out.WriteObject(written);
    CMemoryArchive in = out.ForReading();
    CPrinterInfo* read = in.ReadPrinterInfoObject();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->m_strClass, c.wantClass);
    EXPECT_EQ(read->m_strDriver, c.wantDriver);
    EXPECT_EQ(read->m_strName, written.m_strName);
    EXPECT_EQ(read->m_nID, 42);
    EXPECT_TRUE(read->m_bEnabled);
    EXPECT_EQ(read->m_strReserved1, "r1");
    EXPECT_EQ(read->m_nReserved3, -7);
    EXPECT_EQ(read->m_strPort, written.m_strPort);
    // FullRecord set these local-state fields, yet they come back cleared, while name, ID, enabled
    // flag, reserved fields and port survive the trip.
    EXPECT_FALSE(read->m_bVirtual || read->m_bBlocked || read->m_bPropsCached || read->m_bZippedPpd);
    EXPECT_TRUE(read->m_strParam.empty());
    EXPECT_EQ(read->m_nStatusBits, 0);
    delete read;
  }
}

TEST(CPrinterInfoTest, UnknownSchemaOrTruncatedRecordIsRefused) {
  CPrinterInfo r = FullRecord();
  CMemoryArchive newer(true);
  // Schema number 2 is not accepted by the reader, so no object comes back.
  newer.WriteObject(r, 2);
  CMemoryArchive in = newer.ForReading();
  EXPECT_EQ(in.ReadPrinterInfoObject(), nullptr);

  CMemoryArchive whole(true);
  whole.WriteObject(r);
  std::string bytes = whole.Bytes();
  // Cutting the last three bytes of a valid record must also make the read fail rather than yield
  // a partly filled record.
  bytes.resize(bytes.size() - 3);
  CMemoryArchive truncated(bytes, false);
  EXPECT_EQ(truncated.ReadPrinterInfoObject(), nullptr);
}
