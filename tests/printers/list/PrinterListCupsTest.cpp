// The printer list against the private CUPS scheduler and a private settings store, with the
// configuration read from the store as an installed client has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "support/PrivateCupsTestSupport.h"
#include "foundation/log/DebugLog.h"
#include "foundation/store/MyRegistry.h"
#include "platform/print/CupsSpooler.h"
#include "printers/list/PrinterList.h"
#include "support/LogCaptureTestSupport.h"
#include "support/PrinterStoreTestSupport.h"

namespace {

class PrinterListCupsTest : public PrinterStoreTest {
 protected:
  // ID -> name of the listed printers of this test (the scheduler is shared by the program).
  static std::map<int, std::string> Listed(CPrinterList& list) {
    std::map<int, std::string> out;
    CPrinterListLock lock(list);
    for (const auto& [id, record] : lock.Printers()) {
      if (record->m_strName.rfind("Inv_", 0) == 0) out[id] = record->m_strName;
    }
    return out;
  }
  std::unique_ptr<CPrinterList> Start(const char* defaultPrinter = nullptr) {
    auto list = std::make_unique<CPrinterList>(m_cups);
    EXPECT_TRUE(list->Initialize(defaultPrinter, TRUE));
    return list;
  }
  // Ends `list` (its observers store what they saw) before its successor reads the store.
  void Restart(std::unique_ptr<CPrinterList>& list, const char* defaultPrinter = nullptr) {
    list.reset();
    list = Start(defaultPrinter);
  }

  platform::CupsSpooler m_cups;
};

TEST_F(PrinterListCupsTest, IdsSurviveRestartsRemovalAndReturnOfPrinters) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  {
    CMyRegistry user;
    ASSERT_EQ(user.Open(2), 0);
    ASSERT_TRUE(user.WriteProfileInt("newID", 10));
    CMyRegistry machine;
    ASSERT_EQ(machine.Open(1), 0);
    ASSERT_TRUE(machine.WriteProfileInt("CachePrinterIDs", 1));
  }
  for (const char* name : {"Inv_A", "Inv_B", "Inv_C"}) ASSERT_TRUE(cups->AddPrinter(name));

  // First start: IDs from "newID" on; no default printer yet.
  auto list = Start();
  const auto first = Listed(*list);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first.begin()->first, 10);
  EXPECT_EQ(first.rbegin()->first, 12);
  EXPECT_EQ(list->GetSettingRevision(), 1);
  EXPECT_EQ(list->GetDefaultPrinterId(), 0);
  int idOfA = 0;
  for (const auto& [id, name] : first) {
    if (name == "Inv_A") idOfA = id;
  }

  // The system default printer is what ID -1 means.
  ASSERT_TRUE(cups->SetDefault("Inv_B"));
  CPrinterInfo info;
  ASSERT_TRUE(list->GetPrinterInfo("Inv_B", &info));
  EXPECT_EQ(list->GetDefaultPrinterId(), info.m_nID);
  // The list's observer reports the new default as a change the servers learn of, and stores the
  // revision: a restart begins from what the first list stored, so it ends before the next starts.
  for (int i = 0; i < 300 && list->GetSettingRevision() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(list->GetSettingRevision(), 2);

  // Restart: every printer keeps its ID; the list is what the last run stored, so the revision
  // stays.
  Restart(list, "");
  EXPECT_EQ(Listed(*list), first);
  EXPECT_EQ(list->GetSettingRevision(), 2);

  // A removed printer's ID is kept for it; a new printer never takes it.
  ASSERT_TRUE(cups->RemovePrinter("Inv_A"));
  ASSERT_TRUE(cups->AddPrinter("Inv_D"));
  Restart(list);
  auto listed = Listed(*list);
  EXPECT_EQ(listed.count(idOfA), 0u);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.rbegin()->first, 13);
  EXPECT_EQ(listed.rbegin()->second, "Inv_D");

  // Re-created under the same name, it gets its old ID back.
  ASSERT_TRUE(cups->AddPrinter("Inv_A"));
  Restart(list);
  listed = Listed(*list);
  ASSERT_EQ(listed.count(idOfA), 1u);
  EXPECT_EQ(listed.at(idOfA), "Inv_A");
  EXPECT_EQ(listed.size(), 4u);

  // The revision wraps from 0xFFFFFFFF to 2 (a printer came while the client did not run).
  list.reset();
  PutDword("PrinterRevision", 0xFFFFFFFFu);
  ASSERT_TRUE(cups->AddPrinter("Inv_E"));
  list = Start();
  EXPECT_EQ(list->GetSettingRevision(), 2);
}

}  // namespace

// A driver the print system does not give is logged with the print system's own status and its
// meaning: a printer it does not have is "client-error-not-found" (1030).
TEST_F(PrinterListCupsTest, FailedDriverReadLogsThePrintSystemsStatus) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Inv_Driver"));
  auto list = Start();
  qvtest::LogCapture log(*m_registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR));
  std::string driver;
  EXPECT_TRUE(list->GetPrinterDriverDirectly("Inv_Driver", driver));
  EXPECT_FALSE(list->GetPrinterDriverDirectly("Inv_Missing", driver));
  const std::vector<std::string> lines = log.Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "PrinterList: [ERROR] OpenPrinter failed for GetPrinterDriverDirectly with error 1030 "
                       "(client-error-not-found)."),
            1)
      << ::testing::PrintToString(lines);
}
