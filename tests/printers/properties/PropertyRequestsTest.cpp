// What a properties request of a PPD printer costs the scheduler, with the print-ticket provider
// in use, and that a printer set up again with another PPD is read again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Requests of PPD printers on many threads at once, while other owners open, hold and close
// descriptors of their own: a request closes only what it opened, so no other owner finds its
// descriptor closed under it (EBADF) or standing for another file, and every request gets its
// printer's whole entry.
TEST_F(PropertyRequests, RequestsOnManyThreadsLeaveOtherOwnersDescriptorsAlone) {
  constexpr int kPrinters = 4;
  constexpr int kRequesters = 8;
  constexpr int kRequestsEach = 30;
  constexpr int kOwners = 4;
  std::vector<std::string> printers;
  for (int i = 0; i < kPrinters; ++i) {
    printers.push_back("QVReq_Threads" + std::to_string(i));
    ASSERT_TRUE(cups_->AddPrinter(printers.back(), Ppd(i % 2 == 0 ? "qvtest-finishing.ppd" : "qvtest-color.ppd")));
  }

  std::atomic<bool> requesting{true};
  std::atomic<long> owned{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back([&] {
      const auto identity = [](int fd, struct stat& st) { return fstat(fd, &st) == 0; };
      while (requesting.load()) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) continue;
        struct stat before[2];
        bool kept = identity(ends[0], before[0]) && identity(ends[1], before[1]);
        for (int look = 0; look < 20 && kept; ++look) {
          std::this_thread::yield();
          for (int end = 0; end < 2; ++end) {
            struct stat now;
            kept = kept && identity(ends[end], now) && now.st_dev == before[end].st_dev &&
                   now.st_ino == before[end].st_ino;
          }
        }
        // A descriptor someone else closed fails its close; one taken over meanwhile by another
        // owner is not ours to close.
        if (kept) kept = close(ends[0]) == 0 && close(ends[1]) == 0;
        ++owned;
        if (!kept) ++taken;
      }
    });
  }

  // The printers' first requests are among them: their capabilities are read then.
  std::vector<std::vector<std::pair<int, std::string>>> answers(kRequesters);
  std::vector<std::thread> requesters;
  for (int t = 0; t < kRequesters; ++t) {
    requesters.emplace_back([&, t] {
      for (int r = 0; r < kRequestsEach; ++r) {
        const int printer = (t + r) % kPrinters;
        answers[t].emplace_back(printer, Request(printers[printer], FALSE));
      }
    });
  }
  for (std::thread& thread : requesters) thread.join();
  requesting = false;
  for (std::thread& thread : owners) thread.join();

  int wrong = 0;
  for (int i = 0; i < kPrinters; ++i) {
    const std::string entry = Request(printers[i], FALSE);
    ASSERT_GT(entry.size(), 36u) << printers[i];
    for (const auto& asked : answers)
      for (const auto& [printer, answer] : asked) wrong += printer == i && answer != entry ? 1 : 0;
  }
  EXPECT_GT(owned.load(), 0);
  EXPECT_EQ(taken.load(), 0) << "of " << owned.load() << " pipes";
  EXPECT_EQ(wrong, 0) << "of " << kRequesters * kRequestsEach << " requests";
}

}  // namespace
