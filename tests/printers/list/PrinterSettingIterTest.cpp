/*
 * Exercises CPrinterSettingIter against the fixture's value store, where printer id N is kept in
 * values such as PName_N ("name,enabled"), PType_N ("class,driver"), PPort_N and PUsed_N, next to
 * PrintersMask, PrinterRevision and an HKCU flag. Tests either plant raw values and read them back
 * through Init, First and Next, or save through the iterator and inspect the stored type and bytes
 * with GetRaw.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "support/PrinterStoreTestSupport.h"

namespace {

// Adds 11644473600 s to the time since the Unix epoch, counts the sum in 100 ns steps and keeps
// the upper 32 bits. One step of the result is 2^32 × 100 ns, about 429 s, so two readings taken
// around a Save can bound the stamp it writes.
DWORD FileTimeHigh() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<DWORD>(((11644473600ULL * 1000000000ULL + ns) / 100ULL) >> 32);
}

// Returns nothing when Init fails. First and Next refill the one entry and report whether it holds
// a record, so each pass copies the entry out before the next call.
std::vector<CPrinterInfo> ReadAll(CPrinterSettingIter& store) {
  std::vector<CPrinterInfo> out;
  CPrinterInfo entry;
  if (!store.Init()) {
    return out;
  }
  for (BOOL more = store.First(&entry); more; more = store.Next(&entry)) {
    out.push_back(entry);
    out.back().m_dwUsed = entry.m_dwUsed;  // not copied with the record
  }
  return out;
}

// Sets only the fields these tests check; the port, the virtual flag and the stamp stay as a fresh
// CPrinterInfo has them.
CPrinterInfo Record(int id, const std::string& name, BOOL enabled, const std::string& cls = "",
                    const std::string& driver = "") {
  CPrinterInfo r;
  r.m_nID = id;
  r.m_strName = name;
  r.m_bEnabled = enabled;
  r.m_strClass = cls;
  r.m_strDriver = driver;
  return r;
}

}  // namespace

using PrinterSettingIterTest = PrinterStoreTest;

TEST_F(PrinterSettingIterTest, SaveWritesTheValueFormatsByteExact) {
  CPrinterSettingIter store;
  const CPrinterInfo a = Record(12, "HP LaserJet Ä", TRUE, "PCL5", "HP Driver");
  const CPrinterInfo b = Record(3, "Plain", FALSE);
  ASSERT_TRUE(store.Save(&a));
  ASSERT_TRUE(store.Save(&b));
  ASSERT_TRUE(store.SetPersistentRevision(0x01020304));

  // The enabled flag follows the name after a comma as 1 or 0. Class and driver are joined by a
  // comma even when both are empty. The revision 0x01020304 is stored as four bytes, lowest first.
  const struct {
    const char* name;
    DWORD type;
    std::string bytes;
  } expected[] = {
      {"PName_12", REG_SZ, Utf16Z("HP LaserJet Ä,1")},
      {"PType_12", REG_SZ, Utf16Z("PCL5,HP Driver")},
      {"PName_3", REG_SZ, Utf16Z("Plain,0")},
      {"PType_3", REG_SZ, Utf16Z(",")},
      {"PrinterRevision", REG_DWORD, std::string("\x04\x03\x02\x01", 4)},
  };
  for (const auto& e : expected) {
    const RawValue v = GetRaw(e.name);
    EXPECT_TRUE(v.exists) << e.name;
    EXPECT_EQ(v.type, e.type) << e.name;
    EXPECT_EQ(v.bytes, e.bytes) << e.name;
  }
  EXPECT_FALSE(GetRaw("PUsed_12").exists);  // only stamped with "CachePrinterIDs"
}

TEST_F(PrinterSettingIterTest, CachePrinterIdsStampsTheLastUse) {
  CPrinterSettingIter store;
  store.SetCachePrinterIds(TRUE);
  const CPrinterInfo a = Record(7, "P", TRUE);
  const DWORD before = FileTimeHigh();
  ASSERT_TRUE(store.Save(&a));
  const DWORD after = FileTimeHigh();
  const RawValue used = GetRaw("PUsed_7");
  // The stamp must be a four-byte DWORD lying between the two readings taken around Save. A fresh
  // reader must return it unchanged as m_dwUsed.
  ASSERT_EQ(used.type, REG_DWORD);
  ASSERT_EQ(used.bytes.size(), 4u);
  DWORD stamp = 0;
  memcpy(&stamp, used.bytes.data(), 4);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  CPrinterSettingIter reader;
  const auto entries = ReadAll(reader);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].m_dwUsed, stamp);
}

TEST_F(PrinterSettingIterTest, GetParsesNamesTypesPortsAndTheLegacyMask) {
  // Name values split at their last comma, so "A,B,1" gives the name "A,B". Type values split at
  // their first comma, so ",Drv,X" gives no class and the driver "Drv,X", while "PCL5" gives only
  // a class. A name without a comma takes its enabled state from PrintersMask.
  PutString("PName_12", "HP LaserJet,0");
  PutString("PType_12", "PCL5");
  PutString("PName_13", "A,B,1");
  PutString("PType_13", ",Drv,X");
  PutString("PPort_13", "usb://x");
  PutString("PName_14", "Legacy");  // older entry: enabled state from the mask
  PutString("PName_15", "Legacy2");
  PutDword("PUsed_15", 0x01DA1234);
  // Enumeration position of the four entries decides which mask bit belongs to which entry.
  PutDword("PrintersMask", 0xFFFFFFFF);

  CPrinterSettingIter store;
  auto entries = ReadAll(store);
  ASSERT_EQ(entries.size(), 4u);
  std::map<int, CPrinterInfo> byId;
  std::map<int, DWORD> used;
  for (const auto& e : entries) {
    byId[e.m_nID] = e;
    used[e.m_nID] = e.m_dwUsed;  // the last-use stamp is not copied with the record
  }
  EXPECT_EQ(byId[12].m_strName, "HP LaserJet");
  EXPECT_FALSE(byId[12].m_bEnabled);
  EXPECT_EQ(byId[12].m_strClass, "PCL5");
  EXPECT_EQ(byId[12].m_strDriver, "");
  EXPECT_EQ(byId[13].m_strName, "A,B");
  EXPECT_TRUE(byId[13].m_bEnabled);
  EXPECT_EQ(byId[13].m_strClass, "");
  EXPECT_EQ(byId[13].m_strDriver, "Drv,X");
  EXPECT_EQ(byId[13].m_strPort, "usb://x");
  EXPECT_EQ(byId[14].m_strName, "Legacy");
  EXPECT_TRUE(byId[14].m_bEnabled);
  EXPECT_EQ(used[15], 0x01DA1234u);

  // With the mask clear, the legacy entries are disabled; a full save rewrites them in the
  // current form.
  PutDword("PrintersMask", 0);
  CPrinterSettingIter again;
  entries = ReadAll(again);
  // ReplaceAll gets pointers into entries, which must stay alive and unchanged until it returns.
  std::vector<const CPrinterInfo*> records;
  for (const auto& e : entries) {
    if (e.m_nID == 14) {
      EXPECT_FALSE(e.m_bEnabled);
    }
    records.push_back(&e);
  }
  ASSERT_TRUE(again.ReplaceAll(records));
  EXPECT_EQ(GetRaw("PName_14").bytes, Utf16Z("Legacy,0"));
  EXPECT_FALSE(GetRaw("PPort_13").exists);   // ports are never written, so a full save drops them
  // A save without SetCachePrinterIds writes no PUsed value, so the stamp read from PUsed_15 is
  // gone after the full save.
  EXPECT_FALSE(GetRaw("PUsed_15").exists);
  EXPECT_TRUE(GetRaw("PrintersMask").exists);
}

TEST_F(PrinterSettingIterTest, DamagedEntriesAreSkippedWithoutHarm) {
  // Each of these must be skipped. The id must be plain decimal digits with no sign, at least 1
  // and within int; 4294967297 is 2^32 + 1 and must not wrap to 1. The prefix must match in case,
  // and the value must be a non-empty REG_SZ.
  const struct {
    const char* name;
    DWORD type;
    std::string bytes;
  } damaged[] = {
      {"PName_", REG_SZ, Utf16Z("NoNumber,1")},
      {"PName_0", REG_SZ, Utf16Z("Zero,1")},
      {"PName_-3", REG_SZ, Utf16Z("Negative,1")},
      {"PName_99999999999", REG_SZ, Utf16Z("Huge,1")},
      {"PName_4294967297", REG_SZ, Utf16Z("Wraps,1")},
      {"PName_12abc", REG_SZ, Utf16Z("Trailing,1")},
      {"PName_+5", REG_SZ, Utf16Z("Plus,1")},
      {"PName_21", REG_DWORD, Dword(1)},
      {"PName_22", REG_SZ, std::string()},
      {"PName_23", REG_SZ, Utf16Z("")},
      {"PName_24", REG_BINARY, std::string("\x01\x02", 2)},
      {"pname_25", REG_SZ, Utf16Z("WrongCase,1")},
  };
  for (const auto& d : damaged) PutRaw(d.name, d.type, d.bytes);
  // Sound entries among them, some with damaged companions.
  PutString("PName_30", "Good,1");
  PutRaw("PType_30", REG_DWORD, Dword(7));  // wrong type: no class, no driver
  PutRaw("PUsed_30", REG_SZ, Utf16Z("x"));  // wrong type: no stamp
  PutRaw("PName_31", REG_SZ, platform::Utf8ToUtf16LeBytes("NoNul,0", false) + "\x41");  // odd, unterminated
  // 2147483647, the largest int, is still a valid id.
  PutString("PName_2147483647", "NotAssigned,1");

  CPrinterSettingIter store;
  const auto entries = ReadAll(store);
  std::map<int, CPrinterInfo> byId;
  std::map<int, DWORD> used;
  for (const auto& e : entries) {
    byId[e.m_nID] = e;
    used[e.m_nID] = e.m_dwUsed;
  }
  // Three entries survive: 30 with its damaged companions ignored, 31 read without its stray odd
  // byte, and 2147483647.
  ASSERT_EQ(byId.size(), 3u);
  EXPECT_EQ(byId[30].m_strName, "Good");
  EXPECT_EQ(byId[30].m_strClass, "");
  EXPECT_EQ(used[30], 0u);
  EXPECT_EQ(byId[31].m_strName, "NoNul");
  EXPECT_FALSE(byId[31].m_bEnabled);
  EXPECT_EQ(byId[2147483647].m_strName, "NotAssigned");
}

TEST_F(PrinterSettingIterTest, ReplaceAllKeepsEntriesOfAbsentPrintersOnlyWithCachePrinterIds) {
  for (const BOOL cache : {FALSE, TRUE}) {
    // Each pass re-runs the fixture's SetUp before planting the same two stored printers.
    SetUp();
    PutString("PName_1", "Gone,1");
    PutString("PType_1", ",Old");
    PutString("PPort_1", "lpt");
    PutString("PName_2", "Stays,1");
    PutString("PType_2", ",D");
    CPrinterSettingIter store;
    store.SetCachePrinterIds(cache);
    const CPrinterInfo stays = Record(2, "Stays", FALSE, "", "D");
    CPrinterInfo preview = Record(9, "Client Preview", TRUE, "$QVOG$");
    preview.m_bVirtual = TRUE;
    ASSERT_TRUE(store.ReplaceAll({&stays, &preview}));
    // Printer 1 is missing from the new list. Without the cache its three values are deleted; with
    // it they stay, and printer 2 also gets a PUsed stamp. The virtual preview printer 9 is
    // written in neither pass.
    std::vector<std::string> want = cache ? std::vector<std::string>{"PName_1", "PName_2", "PPort_1",
                                                                     "PType_1", "PType_2", "PUsed_2"}
                                          : std::vector<std::string>{"PName_2", "PType_2"};
    EXPECT_EQ(PrinterValueNames(), want) << "cache=" << cache;
    EXPECT_EQ(GetRaw("PName_2").bytes, Utf16Z("Stays,0"));
  }
}

TEST_F(PrinterSettingIterTest, AFailedReplaceLeavesTheStoreAsItWas) {
  PutString("PName_1", "One,1");
  PutString("PType_1", ",");
  PutString("PName_2", "Two,1");
  PutString("PType_2", ",");
  CPrinterSettingIter store;
  const CPrinterInfo fresh = Record(5, "Five", TRUE);
  const CPrinterInfo broken = Record(0, "NoId", TRUE);  // refused by Save
  // One record that fails to save makes ReplaceAll return FALSE. The store must then hold only the
  // old values: Five is not added, and One and Two are not deleted.
  EXPECT_FALSE(store.ReplaceAll({&fresh, &broken}));
  EXPECT_EQ(PrinterValueNames(), (std::vector<std::string>{"PName_1", "PName_2", "PType_1", "PType_2"}));
}

TEST_F(PrinterSettingIterTest, LoadAndDeleteWorkOnOneId) {
  PutString("PName_5", "Printer,0");
  PutString("PType_5", "PS,Drv");
  PutString("PUsed_5", "wrong type is still removed by Delete");
  CPrinterSettingIter store;
  CPrinterInfo r = Record(5, "Other name", TRUE);
  // Load finds the stored entry by m_nID and fills in the enabled state, the class and the driver.
  ASSERT_TRUE(store.Load(&r));
  EXPECT_FALSE(r.m_bEnabled);
  EXPECT_EQ(r.m_strClass, "PS");
  EXPECT_EQ(r.m_strDriver, "Drv");
  EXPECT_EQ(r.m_strName, "Other name");  // the stored name is not compared or taken

  // Delete removes every value for the id, whatever its type.
  EXPECT_TRUE(store.Delete(5));
  EXPECT_TRUE(PrinterValueNames().empty());
  EXPECT_FALSE(store.Delete(5));  // nothing left to delete
  CPrinterInfo missing = Record(6, "X", TRUE);
  EXPECT_FALSE(store.Load(&missing));
}

TEST_F(PrinterSettingIterTest, HkcuValueMovesReadsAndWritesToTheUserKey) {
  PutString("PName_1", "MachineEntry,1");
  PutString("PName_2", "UserEntry,1", HKEY_CURRENT_USER);
  // HKCU = 1 in the machine key sends reads to the user key, so only UserEntry is listed. Saves
  // and the revision then go to the user key as well.
  PutDword("HKCU", 1);
  CPrinterSettingIter store;
  auto entries = ReadAll(store);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].m_strName, "UserEntry");

  const CPrinterInfo saved = Record(3, "Saved", TRUE);
  CPrinterSettingIter writer;
  ASSERT_TRUE(writer.Save(&saved));
  ASSERT_TRUE(writer.SetPersistentRevision(9));
  EXPECT_TRUE(GetRaw("PName_3", HKEY_CURRENT_USER).exists);
  EXPECT_FALSE(GetRaw("PName_3").exists);
  CPrinterSettingIter reader;
  EXPECT_EQ(reader.GetPersistentRevision(), 9);
  EXPECT_EQ(ReadAll(reader).size(), 2u);
}

TEST_F(PrinterSettingIterTest, AProcessThatCannotWriteTheMachineKeyReadsBackWhatItSaves) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to another user";
  }
  PutString("PName_1", "MachineEntry,1");
  PutString("PName_9", "UserEntry,1", HKEY_CURRENT_USER);
  // The machine store stays read-only for the other user; the user store becomes theirs.
  const std::string dir = m_registry->Dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((dir + "/user.db").c_str(), 0666), 0);
  // The child switches to uid and gid 65534 and reports its first failed step by exit code: 10 for
  // the switch, 1 to 3 for the read, the save and the reread, and 0 when all pass.
  const int child = qvtest::RunInChild([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return 10;
    }
    CPrinterSettingIter reader;
    auto before = ReadAll(reader);
    // Without HKCU, this user still reads only the user key's entry 9; the saved entry 3 must then
    // follow it there.
    if (before.size() != 1 || before[0].m_nID != 9) {
      return 1;
    }
    const CPrinterInfo saved = Record(3, "Saved", TRUE);
    CPrinterSettingIter writer;
    if (!writer.Save(&saved)) {
      return 2;
    }
    CPrinterSettingIter again;
    const auto after = ReadAll(again);
    return after.size() == 2 && after[1].m_nID == 3 ? 0 : 3;
  });
  EXPECT_EQ(child, 0);
}

TEST_F(PrinterSettingIterTest, WithTheUserKeyOutOfReachHkcuFallsBackToTheMachineKeyForBoth) {
  PutString("PName_1", "MachineEntry,1");
  PutDword("HKCU", 1);
  // A directory where the user database should be: the user key can be neither opened nor made.
  ASSERT_EQ(::mkdir((m_registry->Dir() + "/user.db").c_str(), 0755), 0);

  CPrinterSettingIter reader;
  const auto before = ReadAll(reader);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].m_strName, "MachineEntry");

  const CPrinterInfo saved = Record(3, "Saved", TRUE);
  CPrinterSettingIter writer;
  // With the user key unusable, Save and SetPersistentRevision write to the machine key. That key
  // is then read back with both entries and the revision 5.
  EXPECT_TRUE(writer.Save(&saved));
  EXPECT_TRUE(writer.SetPersistentRevision(5));
  CPrinterSettingIter again;
  EXPECT_EQ(ReadAll(again).size(), 2u);
  EXPECT_EQ(again.GetPersistentRevision(), 5);
  EXPECT_FALSE(CPrinterSettingIter().OpenKey(TRUE, TRUE)) << "the user key alone is out of reach";
}
