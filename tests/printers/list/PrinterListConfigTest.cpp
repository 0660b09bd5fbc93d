/*
 * Tests CRegistryPrinterListConfig against a private settings store. GetValues fills
 * PrinterListConfigValues from the machine store (opened with 1) and the user store (opened with
 * 2). GetCurrentPrinterName returns either the stored SelectedPrinter or the spooler's default
 * printer. User-level values come from the machine store unless its "HKCU" value is 1, and
 * switches change only when stored as DWORDs.
 */
#include <gtest/gtest.h>

#include "foundation/store/MyRegistry.h"
#include "printers/list/PrinterListConfig.h"
#include "support/PrinterStoreTestSupport.h"

using PrinterListConfigTest = PrinterStoreTest;

TEST_F(PrinterListConfigTest, ReadsTheListValuesFromTheSettingsStore) {
  CRegistryPrinterListConfig config(m_spooler);
  PrinterListConfigValues v;
  config.GetValues(v);  // nothing stored: the defaults
  EXPECT_TRUE(v.setIdList);
  EXPECT_TRUE(v.watchPrinters);
  EXPECT_FALSE(v.cachePrinterProperties);
  EXPECT_EQ(v.maxCacheWorkerThreads, 10);
  EXPECT_EQ(v.newId, 0);
  EXPECT_FALSE(v.cachePrinterIds);

  CMyRegistry machine;
  ASSERT_EQ(machine.Open(1), 0);
  machine.WriteProfileInt("SetIDList", 0);
  machine.WriteProfileInt("WatchPrinters", 0);
  machine.WriteProfileInt("CachePrinterProperties", 1);
  // The value 101 is not taken: the read value stays at the default 10.
  machine.WriteProfileInt("MaxCacheWorkerThreads", 101);
  machine.WriteProfileInt("DefPrintState", 0);
  machine.WriteProfileInt("CachePrinterIDs", 1);
  machine.WriteProfileInt("newID", 7);  // user-level: the machine store when the user has none
  // A multi-string of two UTF-16 names, closed by an empty string, reads back as a two-element
  // vector.
  PutRaw("BlockProperties", REG_MULTI_SZ, Utf16Z("Drv A") + Utf16Z("Drv B") + std::string(2, '\0'));
  CMyRegistry user;
  ASSERT_EQ(user.Open(2), 0);
  user.WriteProfileInt("PreviewPrinter", 42);
  user.WriteProfileInt("SendProperties", 0);
  // With UseWDefault at 0, the current printer is the stored SelectedPrinter.
  user.WriteProfileInt("UseWDefault", 0);
  user.WriteProfileString("SelectedPrinter", "Chosen");

  config.GetValues(v);
  EXPECT_FALSE(v.setIdList);
  EXPECT_FALSE(v.watchPrinters);
  EXPECT_TRUE(v.cachePrinterProperties);
  EXPECT_EQ(v.maxCacheWorkerThreads, 10);
  EXPECT_FALSE(v.defPrintStateOn);
  EXPECT_TRUE(v.cachePrinterIds);
  EXPECT_EQ(v.newId, 7);
  EXPECT_EQ(v.previewPrinterId, 0) << "the service program has no preview printer";
  EXPECT_FALSE(v.sendProperties);
  EXPECT_EQ(v.blockProperties, (std::vector<std::string>{"Drv A", "Drv B"}));
  std::string current;
  EXPECT_TRUE(config.GetCurrentPrinterName(current));
  EXPECT_EQ(current, "Chosen");

  // With UseWDefault at 1, the name comes from the spooler's default printer instead.
  user.WriteProfileInt("UseWDefault", 1);
  m_spooler.defaultPrinter = "SystemDefault";
  EXPECT_TRUE(config.GetCurrentPrinterName(current));
  EXPECT_EQ(current, "SystemDefault");
  // When the spooler's default can't be read, the call fails and leaves the output string as it
  // was.
  m_spooler.defaultReadable = false;
  EXPECT_FALSE(config.GetCurrentPrinterName(current));
  EXPECT_EQ(current, "SystemDefault");

  machine.WriteProfileInt("DefPrintState", 2);  // only 1 enables new printers
  config.GetValues(v);
  EXPECT_FALSE(v.defPrintStateOn);
  machine.WriteProfileInt("DefPrintState", 1);
  config.GetValues(v);
  EXPECT_TRUE(v.defPrintStateOn);
}

TEST_F(PrinterListConfigTest, UserLevelValuesComeFromThePrimaryStoreAndSwitchesOnlyFromDwords) {
  CRegistryPrinterListConfig config(m_spooler);
  CMyRegistry machine;
  ASSERT_EQ(machine.Open(1), 0);
  CMyRegistry user;
  ASSERT_EQ(user.Open(2), 0);
  machine.WriteProfileInt("newID", 7);
  user.WriteProfileInt("newID", 9);
  // The machine store is primary here, so its UseWDefault 0 and its SelectedPrinter decide the
  // current printer.
  machine.WriteProfileInt("UseWDefault", 0);
  machine.WriteProfileString("SelectedPrinter", "MachineChoice");
  user.WriteProfileString("SelectedPrinter", "UserChoice");
  machine.WriteProfileString("WatchPrinters", "0");  // only a REG_DWORD switches observation off

  PrinterListConfigValues v;
  config.GetValues(v);
  EXPECT_EQ(v.newId, 7) << "the machine store comes first unless \"HKCU\" is 1";
  EXPECT_TRUE(v.watchPrinters);
  EXPECT_EQ(GetRaw("WatchPrinters").type, static_cast<DWORD>(REG_SZ)) << "reading changes nothing";
  std::string current;
  EXPECT_TRUE(config.GetCurrentPrinterName(current));
  EXPECT_EQ(current, "MachineChoice");

  // HKCU set to 1 in the machine store makes the user store primary, so newID becomes 9 and the
  // current printer becomes UserChoice.
  machine.WriteProfileInt("HKCU", 1);
  config.GetValues(v);
  EXPECT_EQ(v.newId, 9);
  EXPECT_TRUE(config.GetCurrentPrinterName(current));
  EXPECT_EQ(current, "UserChoice");
}
