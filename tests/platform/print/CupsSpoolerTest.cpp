#include "platform/print/CupsSpooler.h"

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/print/DeviceCaps.h"
#include "platform/print/HeldJobRecords.h"
#include "platform/print/SchedulerConnection.h"
#include "platform/print/SchedulerDeadline.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/SchedulerStandInTestSupport.h"

namespace platform {
namespace {

std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

TEST(CupsSpoolerTest, ListsPrintersWithTheirPropertiesAndState) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("List_A"));
  ASSERT_TRUE(cups->AddPrinter("List_B"));
  ASSERT_EQ(std::system("lpadmin -p List_A -D 'Front desk' -L 'Room 1' >/dev/null 2>&1"), 0);
  ASSERT_EQ(std::system("cupsdisable List_B >/dev/null 2>&1"), 0);
  ASSERT_TRUE(cups->SetDefault("List_A"));

  CupsSpooler spooler;
  std::vector<SpoolerPrinter> printers = spooler.EnumPrinters();
  const SpoolerPrinter* a = nullptr;
  const SpoolerPrinter* b = nullptr;
  for (const SpoolerPrinter& p : printers) {
    if (p.name == "List_A") a = &p;
    if (p.name == "List_B") b = &p;
  }
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->comment, "Front desk");
  EXPECT_EQ(a->location, "Room 1");
  EXPECT_EQ(a->port, "qvcapture:" + cups->OutputDir());
  EXPECT_FALSE(a->driver.empty());
  EXPECT_FALSE(a->isRemote);
  EXPECT_EQ(a->status, 0u);
  EXPECT_TRUE(b->status & PRINTER_STATUS_PAUSED);
  EXPECT_EQ(spooler.GetDefaultPrinter(), "List_A");

  EXPECT_TRUE(spooler.PrinterExists("List_B"));
  for (const char* name : {"No_Such_Printer", "", "List_A/..", "List A", "../List_A"})
    EXPECT_FALSE(spooler.PrinterExists(name)) << name;
}

TEST(CupsSpoolerTest, UnreachableSchedulerIsNotAnEmptyList) {
  cupsSetServer("/nonexistent/quorvane-test/cups.sock");
  CupsSpooler spooler;
  std::vector<SpoolerPrinter> printers{SpoolerPrinter{}};
  EXPECT_FALSE(spooler.TryEnumPrinters(printers));
  EXPECT_TRUE(printers.empty());
  cupsSetServer(nullptr);
}

// A scheduler that answers with an error status (while it restarts, or short of resources) tells
// nothing of its printers or of its default printer: both reads fail, as without an answer, and the
// failure is told apart from no answer. "Not found" is the answer of a scheduler without printers
// or without a default: both are read, and empty. The user's own default (LPDEST) is read the same.
TEST(CupsSpoolerTest, AnErrorAnswerIsNeitherNoPrintersNorNoDefault) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Err_A"));
  ASSERT_TRUE(cups->SetDefault("Err_A"));
  qvtest::SchedulerStandIn standIn(cups->Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + "-spooler.sock");
  ASSERT_TRUE(standIn.Listening());
  cupsSetServer(standIn.Socket().c_str());
  struct Case {
    const char* what;
    int status;  // answered by the stand-in; 0: the scheduler answers
    bool read;
  };
  const Case cases[] = {
      {"the scheduler's answer", 0, true},
      {"internal error", 0x0500, false},
      {"service unavailable", 0x0502, false},
      {"busy", 0x0507, false},
      {"not found", 0x0406, true},
  };
  CupsSpooler spooler;
  for (const Case& c : cases) {
    for (const char* lpdest : {static_cast<const char*>(nullptr), "Err_A"}) {
      SCOPED_TRACE(std::string(c.what) + (lpdest ? ", LPDEST set" : ""));
      if (lpdest != nullptr) setenv("LPDEST", lpdest, 1);
      if (c.status == 0) {
        standIn.PassThrough();
      } else {
        standIn.AnswerErrors(c.status);
      }
      std::vector<SpoolerPrinter> printers{SpoolerPrinter{"stale"}};
      EXPECT_EQ(spooler.TryEnumPrinters(printers), c.read);
      std::string name = "before";
      EXPECT_EQ(spooler.TryGetDefaultPrinter(name), c.read);
      unsetenv("LPDEST");
      if (c.status == 0) {
        EXPECT_NE(std::find_if(printers.begin(), printers.end(), [](const SpoolerPrinter& p) { return p.name == "Err_A"; }),
                  printers.end());
        EXPECT_EQ(name, "Err_A");
        continue;
      }
      EXPECT_TRUE(printers.empty());
      EXPECT_EQ(name, c.read ? "" : "before");
      if (!c.read) {
        EXPECT_TRUE(spooler.LastReadAnswered()) << "an answer, though with an error";
      }
    }
  }
  EXPECT_GT(standIn.ErrorAnswers(), 0);
  cupsSetServer(cups->Socket().c_str());
  CloseSchedulerConnection();
  // No answer at all is not taken for an error answer.
  cupsSetServer("/nonexistent/quorvane-test/cups.sock");
  std::string name;
  EXPECT_FALSE(spooler.TryGetDefaultPrinter(name));
  EXPECT_FALSE(spooler.LastReadAnswered());
  cupsSetServer(cups->Socket().c_str());
}

TEST(CupsSpoolerTest, UserOptionsChooseTheDefaultPrinter) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Dflt_Server"));
  ASSERT_TRUE(cups->AddPrinter("Dflt_User"));
  ASSERT_TRUE(cups->SetDefault("Dflt_Server"));
  CupsSpooler spooler;
  EXPECT_EQ(spooler.GetDefaultPrinter(), "Dflt_Server");

  const std::string lpoptions = std::string(getenv("CUPS_SERVERROOT")) + "/lpoptions";
  std::ofstream(lpoptions) << "Default Dflt_User\n";
  EXPECT_EQ(spooler.GetDefaultPrinter(), "Dflt_User");
  std::remove(lpoptions.c_str());
  EXPECT_EQ(spooler.GetDefaultPrinter(), "Dflt_Server");
}

TEST(CupsSpoolerTest, RawDocumentInSeveralBlocksArrivesWhole) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Doc"));
  CupsSpooler spooler;
  auto doc = spooler.StartDocument("Raw_Doc", "Quarterly report", "alice",
                                   "application/vnd.cups-raw");
  ASSERT_NE(doc, nullptr) << spooler.LastErrorText();
  // Blocks of every kind of size: an empty one (which must not end the document), one that
  // looks like the chunk framing, and one larger than a single write to the scheduler.
  const std::string blocks[] = {Bytes(10000, 1), std::string(), std::string("\0\r\n\x1b%-12345X", 12),
                                std::string("0\r\n\r\n"), Bytes(70000, 7), Bytes((1u << 20) + 3, 5)};
  std::string all;
  for (const std::string& b : blocks) {
    ASSERT_TRUE(doc->Write(b.data(), b.size()));
    all += b;
  }
  ASSERT_TRUE(doc->Finish());
  const int id = doc->JobId();
  doc.reset();  // destroying a finished document changes nothing

  EXPECT_EQ(cups->ReadCapture("Raw_Doc", id), all);
  auto job = cups->GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(job->title, "Quarterly report");
  EXPECT_EQ(job->user, "alice");
  EXPECT_EQ(job->format, "application/vnd.cups-raw");
}

// The sender's user name becomes the requesting user, and the document name the job's name, both
// by one rule: without control characters, valid UTF-8, within the scheduler's length limit (cut
// between characters). A user name with nothing left is anonymous; only a job without a user
// name is the process's.
TEST(CupsSpoolerTest, JobNamesAreFilteredAndBounded) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_User"));
  struct Case {
    std::string sent;
    std::string user;
    std::string title;  // of the document named "doc " and the text sent
  };
  const Case cases[] = {
      {"eve\r\nforged\x1b[0m\x7f", "eveforged[0m", "doc eveforged[0m"},
      {"c1\xc2\x85name\xc3\xa4", "c1name\xc3\xa4", "doc c1name\xc3\xa4"},
      {std::string(300, 'x'), std::string(255, 'x'), "doc " + std::string(251, 'x')},
      {std::string(254, 'y') + "\xc3\xa4", std::string(254, 'y'), "doc " + std::string(251, 'y')},
      {"z" + std::string(252, 'y') + "\xc3\xa4", "z" + std::string(252, 'y') + "\xc3\xa4",
       "doc z" + std::string(250, 'y')},
      {"bad\xff\xc3", "bad\xef\xbf\xbd\xef\xbf\xbd", "doc bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"\n\t", "anonymous", "doc "},
      {"", cupsUser(), "doc "},
  };
  CupsSpooler spooler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto doc = spooler.StartDocument("Raw_User", "doc " + c.sent, c.sent, "application/vnd.cups-raw");
    ASSERT_NE(doc, nullptr) << spooler.LastErrorText();
    ASSERT_TRUE(doc->Write("x", 1));
    ASSERT_TRUE(doc->Finish());
    auto job = cups->GetJob(doc->JobId());
    ASSERT_TRUE(job);
    EXPECT_EQ(job->user, c.user);
    EXPECT_EQ(job->title, c.title);
  }
}

TEST(CupsSpoolerTest, DocumentBrokenOffIsCancelledNotPrinted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Broken"));
  CupsSpooler spooler;
  int ids[2] = {};
  for (int how = 0; how < 2; ++how) {
    auto doc = spooler.StartDocument("Raw_Broken", "broken", "bob", "application/vnd.cups-raw");
    ASSERT_NE(doc, nullptr);
    const std::string block = Bytes(5000, how);
    ASSERT_TRUE(doc->Write(block.data(), block.size()));
    ASSERT_TRUE(doc->Write(block.data(), block.size()));
    ids[how] = doc->JobId();
    if (how == 0) {
      doc->Cancel();
      EXPECT_FALSE(doc->Write(block.data(), block.size()));
      EXPECT_FALSE(doc->Finish());
    }
    doc.reset();  // how == 1: destroyed unfinished
  }
  for (int id : ids) {
    EXPECT_EQ(cups->WaitForJob(id), IPP_JSTATE_CANCELED) << id;
    EXPECT_FALSE(cups->ReadCapture("Raw_Broken", id)) << id;
  }
}

// A process that ends in the middle of a document, so that no cancel is ever sent: the scheduler
// takes the connection's end for the document's end, so the job waits held and never prints the
// part that arrived.
TEST(CupsSpoolerTest, DocumentCutOffWithoutCancelIsNeverPrintedInPart) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Cut"));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CupsSpooler spooler;
    auto doc = spooler.StartDocument("Raw_Cut", "cut", "bob", "application/vnd.cups-raw");
    int id = 0;
    const std::string block = Bytes(50000, 3);
    if (doc && doc->Write(block.data(), block.size())) id = doc->JobId();
    (void)!write(ends[1], &id, sizeof id);
    _exit(0);  // neither finished nor cancelled: the connection just ends
  }
  close(ends[1]);
  int id = 0;
  ASSERT_EQ(read(ends[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  close(ends[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(id, 0);
  // Time enough for a document the scheduler took as whole to be printed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto job = cups->GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, IPP_JSTATE_HELD);
  EXPECT_FALSE(std::filesystem::exists(cups->CapturePath("Raw_Cut", id)));
  cupsCancelJob2(CUPS_HTTP_DEFAULT, "Raw_Cut", id, 0);
}

// The scheduler stops answering in the middle of a document: the document fails within the
// time-outs, and once the scheduler runs again nothing of it is printed (cancelled, or held when
// the cancel did not reach the scheduler), or all of it.
TEST(CupsSpoolerTest, DocumentFailedAtAFrozenSchedulerIsNeverPrintedInPart) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Frozen"));
  qvtest::FrozenScheduler scheduler(*cups);
  for (int round = 0; round < 2; ++round) {
    CupsSpooler spooler;
    auto doc = spooler.StartDocument("Raw_Frozen", "frozen", "bob", "application/vnd.cups-raw");
    ASSERT_NE(doc, nullptr);
    const std::string first = Bytes(50000, round), last = Bytes(1000, round + 7);
    ASSERT_TRUE(doc->Write(first.data(), first.size()));
    const int id = doc->JobId();
    ASSERT_TRUE(scheduler.Freeze());
    EXPECT_FALSE(doc->Write(last.data(), last.size()) && doc->Finish()) << "round " << round;
    const bool cancelReached = doc->CancelReached();
    doc.reset();
    scheduler.Thaw();
    std::optional<qvtest::PrivateCups::Job> job;
    for (int i = 0; i < 250; ++i) {
      job = cups->GetJob(id);
      if (job && (job->state >= IPP_JSTATE_CANCELED || (job->state == IPP_JSTATE_HELD && !cancelReached))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(job) << "round " << round;
    if (job->state == IPP_JSTATE_HELD) {
      EXPECT_FALSE(cancelReached) << "round " << round;
      EXPECT_FALSE(std::filesystem::exists(cups->CapturePath("Raw_Frozen", id)));
      cupsCancelJob2(CUPS_HTTP_DEFAULT, "Raw_Frozen", id, 0);
      continue;
    }
    const auto printed = cups->ReadCapture("Raw_Frozen", id);
    if (printed) {
      EXPECT_EQ(*printed, first + last) << "round " << round;
    }
  }
}

// The mark of the run that holds a job: kept on the job by the scheduler while the job is held, a
// token that names the run's private record of the job (program, run, printer, owner) and tells
// nothing itself, no part of the job's name and nothing of it in what the printer gets, also
// through the printer's filters. The release takes it away, and the record with it.
TEST(CupsSpoolerTest, MarkStaysOnTheJobOutOfItsNameAndItsPrintedData) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Mark_Filtered", std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/qvtest-mono.ppd"));
  const auto markOf = [](int id) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 CupsSpooler::kJobMarkAttribute);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
    ipp_attribute_t* attr = response ? ippFindAttribute(response, CupsSpooler::kJobMarkAttribute, IPP_TAG_TEXT) : nullptr;
    const char* kept = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    const std::string mark = kept ? kept : "";
    ippDelete(response);
    return mark;
  };
  const std::filesystem::path records =
      std::filesystem::temp_directory_path() / ("qvrecords-" + std::to_string(getpid())) / "held-jobs";
  std::filesystem::remove_all(records.parent_path());
  CupsSpooler spooler("qvtest", records.string());
  auto doc = spooler.StartDocument("Mark_Filtered", "Report", "bob", "application/postscript");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->UnrecordedCause(), "");
  const std::string program = "%!PS\n/Helvetica findfont 12 scalefont setfont 72 72 moveto (page) show showpage\n";
  ASSERT_TRUE(doc->Write(program.data(), program.size()));
  const int id = doc->JobId();
  const std::string mark = markOf(id);
  EXPECT_EQ(mark.find("bob"), std::string::npos) << mark;
  const std::optional<HeldJobRecord> record = HeldJobRecords(records.string(), "").Find(mark);
  ASSERT_TRUE(record) << mark;
  EXPECT_EQ(record->program, "qvtest");
  EXPECT_EQ(record->run.pid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(record->printer, "Mark_Filtered");
  EXPECT_EQ(record->owner, "bob");
  ASSERT_TRUE(doc->Finish());
  EXPECT_EQ(markOf(id), "");
  EXPECT_FALSE(HeldJobRecords(records.string(), "").Find(mark));
  const std::optional<std::string> printed = cups->ReadCapture("Mark_Filtered", id);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->find("(page) show"), std::string::npos) << *printed;
  EXPECT_EQ(printed->find(mark), std::string::npos) << *printed;
  EXPECT_EQ(cups->GetJob(id)->title, "Report");
  std::filesystem::remove_all(records.parent_path());
}

TEST(CupsSpoolerTest, StartDocumentFailsForUnknownPrinter) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  CupsSpooler spooler;
  EXPECT_EQ(spooler.StartDocument("Not_There", "t", "u", "application/vnd.cups-raw"), nullptr);
  EXPECT_EQ(spooler.StartDocument("../x", "t", "u", "application/vnd.cups-raw"), nullptr);
}

TEST(CupsSpoolerTest, PrinterStateMapsToStatusBits) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    DWORD expected;
  } cases[] = {
      {IPP_PSTATE_IDLE, {"none"}, 0},
      {IPP_PSTATE_STOPPED, {"paused"}, PRINTER_STATUS_PAUSED},
      {IPP_PSTATE_PROCESSING, {}, PRINTER_STATUS_PRINTING},
      {IPP_PSTATE_IDLE, {"media-empty-error"}, PRINTER_STATUS_PAPER_OUT},
      {IPP_PSTATE_IDLE, {"media-needed"}, PRINTER_STATUS_PAPER_OUT},
      {IPP_PSTATE_IDLE, {"media-jam-error"}, PRINTER_STATUS_PAPER_JAM},
      {IPP_PSTATE_IDLE, {"offline-report"}, PRINTER_STATUS_OFFLINE},
      {IPP_PSTATE_IDLE, {"door-open-error", "toner-low-warning"},
       PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_TONER_LOW},
      {IPP_PSTATE_IDLE, {"marker-supply-empty-error"}, PRINTER_STATUS_NO_TONER},
      {IPP_PSTATE_IDLE, {"output-area-full-warning"}, PRINTER_STATUS_OUTPUT_BIN_FULL},
      {IPP_PSTATE_IDLE, {"fuser-over-temp-error"}, PRINTER_STATUS_ERROR},
      {IPP_PSTATE_IDLE, {"cups-missing-filter-warning"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CupsSpooler::MapPrinterStatus(c.state, c.reasons), c.expected)
        << (c.reasons.empty() ? "" : c.reasons[0]);
  }
}


// A frozen scheduler fails every request by its deadline: each call alone, and calls made inside
// one deadline together (connecting, the answer's wait and a second attempt included).
TEST(CupsSpoolerTest, AFrozenSchedulerFailsEachRequestByItsDeadline) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Deadline"));
  CupsSpooler spooler;
  // The thread's connection is kept from an answered request, as in the service.
  ASSERT_TRUE(spooler.PrinterExists("Raw_Deadline"));
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  struct Case {
    const char* what;
    std::function<bool()> call;  // true: the call failed, as it must
  };
  const Case cases[] = {
      {"printer exists", [&] { return !spooler.PrinterExists("Raw_Deadline"); }},
      {"printers", [&] {
         std::vector<SpoolerPrinter> printers;
         return !spooler.TryEnumPrinters(printers);
       }},
      {"default printer", [&] { return spooler.GetDefaultPrinter().empty(); }},
      {"status", [&] {
         DWORD status = 0;
         return !GetPrinterStatus("Raw_Deadline", status);
       }},
      {"document", [&] { return spooler.StartDocument("Raw_Deadline", "t", "u", "application/vnd.cups-raw") == nullptr; }},
      {"held jobs", [&] {
         std::vector<SpoolerHeldJob> jobs;
         return !spooler.ListMarkedHeldJobs(jobs) && jobs.empty();
       }},
  };
  // Generous for a loaded machine; a call on its own took 6 s and more before.
  for (const Case& c : cases) {
    const auto start = Clock::now();
    bool failed = false;
    {
      const SchedulerDeadline deadline(start + std::chrono::milliseconds(1000));
      failed = c.call();
    }
    EXPECT_TRUE(failed) << c.what;
    EXPECT_LT(ms(Clock::now() - start), 2500) << c.what;
  }
  // Three requests inside one deadline end by it together.
  const auto start = Clock::now();
  {
    const SchedulerDeadline deadline(start + std::chrono::milliseconds(1500));
    spooler.GetDefaultPrinter();
    spooler.PrinterExists("Raw_Deadline");
    EXPECT_EQ(spooler.StartDocument("Raw_Deadline", "t", "u", "application/vnd.cups-raw"), nullptr);
  }
  EXPECT_LT(ms(Clock::now() - start), 3000);
}

// A busy scheduler may send an answer's head and its rest a while apart. Such an answer is an
// answer as long as it comes by the request's deadline: the printer is read and a document prints
// whole. An answer whose rest never comes fails the request all the same, and the request does not
// wait for it long past its deadline.
TEST(CupsSpoolerTest, AnAnswerThatComesSlowlyByTheDeadlineIsAnAnswer) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Raw_Slow"));
  qvtest::SchedulerStandIn standIn(cups->Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + "-slow.sock");
  ASSERT_TRUE(standIn.Listening());
  cupsSetServer(standIn.Socket().c_str());
  standIn.AnswerSlowly(std::chrono::milliseconds(600));
  CupsSpooler spooler;
  EXPECT_TRUE(spooler.PrinterExists("Raw_Slow")) << spooler.LastErrorText();
  auto doc = spooler.StartDocument("Raw_Slow", "slow", "bob", "application/vnd.cups-raw");
  ASSERT_NE(doc, nullptr) << spooler.LastErrorText();
  const std::string data = Bytes(90000, 3);
  ASSERT_TRUE(doc->Write(data.data(), data.size()));
  EXPECT_TRUE(doc->Finish()) << spooler.LastErrorText();
  const int id = doc->JobId();
  doc.reset();
  std::optional<std::string> printed;
  for (int i = 0; i < 250 && !(printed = cups->ReadCapture("Raw_Slow", id)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(printed, data);

  standIn.AnswerSlowly(std::chrono::seconds(60));
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  {
    const SchedulerDeadline deadline(start + std::chrono::milliseconds(2000));
    EXPECT_FALSE(spooler.PrinterExists("Raw_Slow"));
  }
  // Generous for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 4000);
  cupsSetServer(cups->Socket().c_str());
  CloseSchedulerConnection();
}

}  // namespace
}  // namespace platform
