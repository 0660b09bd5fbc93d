#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "printers/list/PrinterList.h"
#include "support/PrinterListConfigTestSupport.h"
#include "support/PrinterStoreTestSupport.h"

namespace {

// Counts the readings of the printers made on the thread that created it.
class CountingSpooler : public CFakeSpooler {
 public:
  bool TryEnumPrinters(std::vector<platform::SpoolerPrinter>& out) override {
    if (std::this_thread::get_id() == m_owner) ++ownReads;
    return CFakeSpooler::TryEnumPrinters(out);
  }
  int ownReads = 0;

 private:
  std::thread::id m_owner = std::this_thread::get_id();
};

class PrinterListStartTest : public PrinterStoreTest {};

}  // namespace

// With a thousand queues each reading of the print system's printers is a large answer: the list
// and the observers it starts share one reading, and a reload reads once more.
TEST_F(PrinterListStartTest, StartingTheListWithItsObserversReadsThePrintersOnce) {
  CountingSpooler spooler;
  spooler.Add("Alpha");
  spooler.Add("Beta");
  CTestConfig config;
  config.values.watchPrinters = TRUE;
  CPrinterList list(spooler, &config);
  ASSERT_TRUE(list.Initialize(nullptr, TRUE));
  EXPECT_EQ(spooler.ownReads, 1);
  EXPECT_EQ(CPrinterListSnapshot(list).GetCount(), 2u);

  spooler.Add("Gamma");
  ASSERT_TRUE(list.Initialize(nullptr, FALSE));
  EXPECT_EQ(spooler.ownReads, 2);
  EXPECT_EQ(CPrinterListSnapshot(list).GetCount(), 3u) << "a new start reads the print system afresh";
  list.Shutdown(TRUE);
}
