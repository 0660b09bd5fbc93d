// What a properties request of a PPD printer costs the scheduler, with the print-ticket provider
// in use, and that a printer set up again with another PPD is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "printers/properties/PrinterProperty.h"
#include "printers/tickets/PTWrapper.h"
#include "printers/tickets/PrintTicketQueries.h"
#include "support/EntryTestSupport.h"
#include "support/PrivateCupsTestSupport.h"

namespace {

using qvtest::PrivateCups;

std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

class PropertyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = PrivateCups::Get();
    if (cups_ == nullptr) {
      if (!PrivateCups::Error().empty()) FAIL() << PrivateCups::Error();
      GTEST_SKIP() << "cupsd is not installed";
    }
    ASSERT_EQ(wrapper_->Load(), 0u);
  }

  // The entry of a full request (advanced capabilities included); empty when it failed.
  std::string Request(const std::string& printer, BOOL zipped) {
    CPrinterProperty property(wrapper_);
    return property.RequestProperties(printer, zipped, nullptr) ? Bytes(property.GetEntry()) : std::string();
  }

  PrivateCups* cups_ = nullptr;
  std::shared_ptr<CPTWrapper> wrapper_ = std::make_shared<CPTWrapper>();
};

TEST_F(PropertyRequests, FirstAndLaterRequestsCostAHandfulOfSchedulerRequests) {
  // The zipped entry carries the PPD that the request read already.
  const struct {
    const char* printer;
    BOOL zipped;
    long first;  // at most, for the first request of the printer
    long later;  // at most, once its capabilities are known
  } kCases[] = {
      {"QVReq_Entry", FALSE, 5, 3},
      {"QVReq_Zipped", TRUE, 5, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.printer);
    ASSERT_TRUE(cups_->AddPrinter(c.printer, Ppd("qvtest-finishing.ppd")));
    long before = cups_->Requests();
    ASSERT_GT(Request(c.printer, c.zipped).size(), 36u);
    const long first = cups_->Requests() - before;
    before = cups_->Requests();
    ASSERT_GT(Request(c.printer, c.zipped).size(), 36u);
    const long later = cups_->Requests() - before;
    EXPECT_GT(first, 0) << "the scheduler logs no requests";
    EXPECT_LE(first, c.first);
    EXPECT_LE(later, c.later);
  }
}

TEST_F(PropertyRequests, PrinterGivenAnotherPpdIsReadAgain) {
  const char kPrinter[] = "QVReq_Fresh";
  ASSERT_TRUE(cups_->AddPrinter(kPrinter, Ppd("qvtest-color.ppd")));
  const std::string before = Request(kPrinter, FALSE);
  ASSERT_GT(before.size(), 36u);
  EXPECT_EQ(Sections(before)[1].size(), 4u);

  // The same model with a fifth paper.
  std::ifstream in(Ppd("qvtest-color.ppd"));
  std::stringstream text;
  text << in.rdbuf();
  std::string ppd = text.str();
  const std::string anchor = "*PageSize Postcard/";
  ASSERT_NE(ppd.find(anchor), std::string::npos);
  ppd.insert(ppd.find(anchor),
             "*PageSize QVFresh/Fresh Paper: \"<</PageSize[300 400]>>setpagedevice\"\n"
             "*ImageableArea QVFresh: \"10 10 290 390\"\n*PaperDimension QVFresh: \"300 400\"\n");
  const std::string path = cups_->Dir() + "/fresh.ppd";
  std::ofstream(path) << ppd;

  // The scheduler notes configuration changes to the second: the change lands in a later one
  // than the printer's set-up.
  const std::time_t added = std::time(nullptr);
  while (std::time(nullptr) == added) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(PrivateCups::Lpadmin({"-p", kPrinter, "-P", path}));

  const std::string after = Request(kPrinter, FALSE);
  ASSERT_GT(after.size(), 36u);
  const Section papers = Sections(after)[1];
  ASSERT_EQ(papers.size(), 5u);
  EXPECT_TRUE(std::any_of(papers.begin(), papers.end(),
                          [](const std::string& p) { return p.find(",Fresh Paper") != std::string::npos; }));
  // The provider offers the new paper too.
  std::string capabilities;
  ASSERT_TRUE(GetPrintCapabilities(*wrapper_, kPrinter, capabilities));
  EXPECT_NE(capabilities.find("QVFresh"), std::string::npos);
}

}  // namespace
