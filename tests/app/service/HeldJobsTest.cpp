// The held jobs a killed service leaves: the real program on the private print system, killed
// with SIGKILL in the middle of a job and started again, cancels its own held job (also as the
// job's user, at a scheduler that lets only the owner cancel) and the empty job a run of it made,
// and leaves the held jobs of another program, of another client kind and of a second service
// that still runs, and the jobs it let go that an operator or the queue holds. A job's mark tells
// other users nothing. The hold a queue gives every job, and the lines that tell how a job's
// cancel went.
#include <cups/cups.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/print/CupsSpooler.h"
#include "platform/print/HeldJobRecords.h"
#include "support/HeldJobTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrinter = qvtest::kHeldJobPrinter;
using qvtest::JobAttribute;

// A job with a document held on the printer (for good, or until `hold`), as another program makes
// one: with `mark` in the client's job attribute when not empty. Without a document (`empty`), it
// is what a creation whose answer was lost leaves: it waits for a document that never comes.
// Its id, 0 on failure.
int CreateHeldJob(const std::string& owner, const std::string& mark, const char* hold = "indefinite",
                  bool empty = false, const std::string& printer = kPrinter) {
  ipp_t* request = ippNewRequest(empty ? IPP_OP_CREATE_JOB : IPP_OP_PRINT_JOB);
  const std::string uri = "ipp://localhost/printers/" + printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, owner.c_str());
  if (!empty) ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, CUPS_FORMAT_RAW);
  // A time of day is a name, the other holds are keywords.
  ippAddString(request, IPP_TAG_JOB, std::isdigit(static_cast<unsigned char>(hold[0])) ? IPP_TAG_NAME : IPP_TAG_KEYWORD,
               "job-hold-until", nullptr, hold);
  if (!mark.empty())
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_TEXT, platform::CupsSpooler::kJobMarkAttribute, nullptr, mark.c_str());
  const fs::path document = fs::temp_directory_path() / ("qvheld-" + std::to_string(getpid()));
  if (!empty) std::ofstream(document) << "a document of " << owner;
  ipp_t* response = empty ? cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/printers/")
                          : cupsDoFileRequest(CUPS_HTTP_DEFAULT, request, "/printers/", document.c_str());
  fs::remove(document);
  ipp_attribute_t* attr = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : nullptr;
  const int id = attr ? ippGetInteger(attr, 0) : 0;
  ippDelete(response);
  return id;
}

// The record a run of `program` that has ended keeps of a job of `owner` on `printer`, as the
// client's own code writes it (in a child process that ends); the token that names it, empty on
// failure.
std::string RecordOfEndedRun(const fs::path& records, const std::string& program, const std::string& printer,
                             const std::string& owner) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    const std::string token = platform::HeldJobRecords(records.string(), program).Add(printer, owner, error);
    const ssize_t written = write(pipeEnds[1], token.data(), token.size());
    _exit(written == static_cast<ssize_t>(token.size()) ? 0 : 1);
  }
  close(pipeEnds[1]);
  char token[64] = {};
  const ssize_t got = child > 0 ? read(pipeEnds[0], token, sizeof token - 1) : -1;
  close(pipeEnds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return got > 0 ? std::string(token, static_cast<std::size_t>(got)) : std::string();
}

// Runs an administrator's command (lp, cupsdisable, ...) against the private print system.
bool Operator(const std::string& command) {
  return std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// Prints `data` with lp on the printer, as a user of the system would; the job's id, 0 on failure.
int LpJob(const std::string& printer, const std::string& data) {
  const std::string command = "printf '%s' '" + data + "' | lp -d " + printer + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  const std::string text = read ? line : "";
  const std::string prefix = "request id is " + printer + "-";
  return text.rfind(prefix, 0) == 0 ? std::atoi(text.c_str() + prefix.size()) : 0;
}

// Waits up to `seconds` for the job to reach `state`; its state then.
int WaitForState(const qvtest::PrivateCups& cups, int job, int state, int seconds = 10) {
  std::optional<qvtest::PrivateCups::Job> now;
  for (int i = 0; i < seconds * 20; ++i) {
    now = cups.GetJob(job);
    if (now && now->state == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return now ? now->state : 0;
}

class HeldJobsTest : public qvtest::HeldJobTest<qvtest::ServiceTest> {
 protected:
  void TearDown() override {
    if (second > 0) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    HeldJobTest::TearDown();
    // After the jobs left held at it are cancelled.
    stockScheduler.reset();
  }

  // The command line that runs the service as an installation does: its own account (here
  // "nobody"), in the group "lp".
  std::vector<std::string> AsServiceAccount() {
    const group* lp = getgrnam("lp");
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=" + std::to_string(lp ? lp->gr_gid : 65534), "--clear-groups"};
  }

  pid_t second = -1;
  std::unique_ptr<qvtest::PrivateCups> stockScheduler;
};

}  // namespace

TEST_F(HeldJobsTest, KilledServiceCancelsItsOwnHeldJobAtNextStartAndNoOtherHeldJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter(kPrinter));
  ASSERT_TRUE(cups->SetDefault(kPrinter));

  // A second service on a port of its own, with a job of its own half sent: a run that still runs.
  const unsigned firstPort = port;
  port = looptest::FreeLoopbackPort();
  SetValue("Port", "REG_DWORD", std::to_string(port));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  second = service;
  const unsigned secondPort = port;
  port = firstPort;
  SetValue("Port", "REG_DWORD", std::to_string(port));
  const fs::path secondLog = dir / "second.txt";
  fs::rename(log, secondLog);
  const int runningJob = StartJobHalfway(*cups, secondPort, "Running");
  ASSERT_GT(runningJob, 0);

  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const pid_t killed = service;
  const int leftJob = StartJobHalfway(*cups, port, "Quarterly");
  ASSERT_GT(leftJob, 0);
  const std::optional<qvtest::PrivateCups::Job> held = cups->GetJob(leftJob);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, IPP_JSTATE_HELD);
  // The mark is no part of the job's name. The scheduler shows it to other users too (who do not
  // see the job's name or owner): it tells them nothing, neither the owner nor the run.
  EXPECT_EQ(held->title, "Quarterly");
  EXPECT_EQ(held->user, cupsUser());  // the service's own: "TryImpersonification" is off
  const std::string mark = JobAttribute(leftJob, platform::CupsSpooler::kJobMarkAttribute, "somebody");
  const qvtest::TextPattern token("^[0-9a-f]{32}$");
  EXPECT_FALSE(token.Match(mark).empty()) << mark;
  const std::string runningMark = JobAttribute(runningJob, platform::CupsSpooler::kJobMarkAttribute, "somebody");
  EXPECT_FALSE(token.Match(runningMark).empty()) << runningMark;
  EXPECT_NE(runningMark, mark);
  EXPECT_EQ(JobAttribute(leftJob, "job-originating-user-name", "somebody"), "");
  // What the clean-up needs stays with the service's account: its records are its own alone.
  const fs::path records = dir / "store" / "held-jobs";
  ASSERT_TRUE(fs::exists(records / mark));
  EXPECT_EQ(fs::status(records).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(fs::status(records / mark).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  const std::optional<platform::HeldJobRecord> record = platform::HeldJobRecords(records.string(), "").Find(mark);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->run.pid, static_cast<DWORD>(killed));

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  const int status = WaitForExit(killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  service = -1;
  EXPECT_EQ(cups->GetJob(leftJob)->state, IPP_JSTATE_HELD);

  // Held jobs of another program: one without the mark, and one of a run of the desktop program
  // that ended.
  const int foreignJob = CreateHeldJob("carol", "");
  const int desktopJob = CreateHeldJob("carol", RecordOfEndedRun(records, "qvnclnt32", kPrinter, "carol"));
  // The killed run's jobs as earlier versions marked them (the run in words, with the owner and
  // without), and a job it was letting go under its queue's hold (until a time of day half a day
  // away, in UTC as the scheduler reads it) when it ended.
  const time_t later = time(nullptr) + 12 * 3600;
  char laterText[16];
  tm utc{};
  strftime(laterText, sizeof laterText, "%H:%M", gmtime_r(&later, &utc));
  const std::string runMark = "qvn32svc " + record->run.Text();
  const int earlierJob = CreateHeldJob("carol", runMark);
  const int earlierOwnersJob = CreateHeldJob("carol", runMark + " for carol");
  const int letGoJob = CreateHeldJob("carol", mark, laterText);
  // A job that a service's run made without a document (its creation's answer was lost), on a
  // queue of its own, and one whose token names no record.
  ASSERT_TRUE(cups->AddPrinter("Held_Empty"));
  const int emptyJob = CreateHeldJob(
      "carol", RecordOfEndedRun(records, "qvn32svc", "Held_Empty", "carol"), "no-hold", true, "Held_Empty");
  const int strangersJob = CreateHeldJob("carol", std::string(32, 'a'));
  for (const int job : {foreignJob, desktopJob, earlierJob, earlierOwnersJob, letGoJob, emptyJob, strangersJob}) {
    ASSERT_GT(job, 0);
    jobs.push_back(job);
  }

  fs::resize_file(log, 0);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  for (const int job : {leftJob, earlierJob, earlierOwnersJob}) {
    SCOPED_TRACE(job);
    EXPECT_FALSE(WaitForLine("qvn32svc: Cancelled held CUPS job " + std::to_string(job) +
                             R"( on Held_Capture left by an earlier run \(pid )" + std::to_string(killed) + R"(\))")
                     .empty())
        << output;
    EXPECT_EQ(cups->WaitForJob(job), IPP_JSTATE_CANCELED);
    EXPECT_FALSE(cups->ReadCapture(kPrinter, job));
  }
  EXPECT_FALSE(WaitForLine("qvn32svc: Cancelled held CUPS job " + std::to_string(emptyJob) +
                           " on Held_Empty left by an earlier run")
                   .empty())
      << output;
  EXPECT_EQ(cups->WaitForJob(emptyJob), IPP_JSTATE_CANCELED);
  // The cancelled job's record goes with it.
  EXPECT_FALSE(fs::exists(records / mark));
  for (const int job : {runningJob, foreignJob, desktopJob, letGoJob, strangersJob}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(cups->GetJob(job)->state, IPP_JSTATE_HELD);
  }

  // The running service's job is its own still: it prints whole once its server sends the rest.
  const int fd = connections.front();
  const std::string rest = prototest::Packet(0, " and the rest");
  send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_EQ(qvtest::ReadByte(fd), 1);
  EXPECT_EQ(cups->ReadCapture(kPrinter, runningJob), std::string("the first half of Running and the rest"));
  EXPECT_EQ(StopService(), 0);
}

// What the service has let go is no longer its own: a job released on a stopped queue and then held
// by an operator, and a job that a queue holding every job keeps for an administrator's approval,
// outlive the killed service's next start, which cancels only the job it left in the middle. Once
// the operator releases them, each prints whole.
TEST_F(HeldJobsTest, OperatorsAndQueuesHoldsOutliveTheService) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "Held_Approval";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const pid_t killed = service;

  // A stopped queue: the released job waits, and the operator holds it.
  ASSERT_TRUE(Operator("cupsdisable " + printer));
  const int operatorsJob = PrintWholeJob(*cups, port, "Stopped", printer);
  ASSERT_GT(operatorsJob, 0);
  EXPECT_EQ(WaitForState(*cups, operatorsJob, IPP_JSTATE_PENDING), IPP_JSTATE_PENDING);
  ASSERT_TRUE(Operator("lp -i " + std::to_string(operatorsJob) + " -H hold"));
  // A queue that holds every job: the whole job waits for the approval, as a job of lp would.
  ASSERT_TRUE(qvtest::PrivateCups::Lpadmin({"-p", printer, "-o", "job-hold-until-default=indefinite"}));
  const int queuesJob = PrintWholeJob(*cups, port, "Approval", printer);
  ASSERT_GT(queuesJob, 0);
  EXPECT_EQ(JobAttribute(queuesJob, "job-hold-until"), "indefinite");
  // The job the service is in the middle of when it is killed.
  const int leftJob = StartJobHalfway(*cups, port, "Left", printer);
  ASSERT_GT(leftJob, 0);
  for (const int job : {operatorsJob, queuesJob, leftJob}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(cups->GetJob(job)->state, IPP_JSTATE_HELD);
  }

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WIFSIGNALED(WaitForExit(killed)));
  service = -1;
  fs::resize_file(log, 0);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::vector<std::string> line =
      WaitForLine(R"(qvn32svc: Cancelled held CUPS job ([0-9]+) on Held_Approval left by an earlier run)");
  ASSERT_FALSE(line.empty()) << output;
  EXPECT_EQ(line[1], std::to_string(leftJob));
  EXPECT_EQ(cups->WaitForJob(leftJob), IPP_JSTATE_CANCELED);
  EXPECT_EQ(output.find("Cancelled held CUPS job " + std::to_string(operatorsJob)), std::string::npos) << output;
  EXPECT_EQ(output.find("Cancelled held CUPS job " + std::to_string(queuesJob)), std::string::npos) << output;
  EXPECT_EQ(cups->GetJob(operatorsJob)->state, IPP_JSTATE_HELD);
  EXPECT_EQ(cups->GetJob(queuesJob)->state, IPP_JSTATE_HELD);

  ASSERT_TRUE(qvtest::PrivateCups::Lpadmin({"-p", printer, "-o", "job-hold-until-default=no-hold"}));
  ASSERT_TRUE(Operator("cupsenable " + printer));
  for (const int job : {operatorsJob, queuesJob}) ASSERT_TRUE(Operator("lp -i " + std::to_string(job) + " -H resume"));
  EXPECT_EQ(cups->ReadCapture(printer, operatorsJob), std::string("the whole of Stopped"));
  EXPECT_EQ(cups->ReadCapture(printer, queuesJob), std::string("the whole of Approval"));
  EXPECT_EQ(StopService(), 0);
}

// The service as an installation runs it (its own account, in the group "lp"), with
// "TryImpersonification" on, at a scheduler with the stock policy: a job is its user's, whose name
// the scheduler keeps from the service's account, and only the job's owner (or the system group)
// may cancel it. Killed in the middle of such a job, the service cancels it at its next start, as
// the job's owner.
TEST_F(HeldJobsTest, ImpersonatedUsersJobLeftByAKilledServiceIsCancelledUnderTheStockPolicy) {
  if (!qvtest::PrivateCups::Available()) GTEST_SKIP() << "cupsd is not installed";
  stockScheduler = qvtest::PrivateCups::StartWithStockPolicy();
  ASSERT_TRUE(stockScheduler);
  qvtest::PrivateCups& cups = *stockScheduler;
  ASSERT_TRUE(cups.AddPrinter(kPrinter));
  ASSERT_TRUE(cups.SetDefault(kPrinter));
  // An account of this system that is neither the service's nor the test's.
  const std::string user = "daemon";
  ASSERT_NE(getpwnam(user.c_str()), nullptr);
  SetValue("TryImpersonification", "REG_DWORD", "1");
  OpenToOtherUsers();

  ASSERT_TRUE(StartService(AsServiceAccount())) << qvtest::ReadWholeFile(log);
  const pid_t killed = service;
  // A whole job is the user's, and prints.
  const int whole = PrintWholeJob(cups, port, "Payslip", kPrinter, user);
  ASSERT_GT(whole, 0);
  EXPECT_EQ(cups.ReadCapture(kPrinter, whole), std::string("the whole of Payslip"));
  const int left = StartJobHalfway(cups, port, "Payroll", kPrinter, user);
  ASSERT_GT(left, 0);
  EXPECT_EQ(cups.GetJob(left)->state, IPP_JSTATE_HELD);
  EXPECT_EQ(cups.GetJob(left)->user, user);
  // The scheduler keeps the job's owner from other users, the service's account among them.
  EXPECT_EQ(JobAttribute(left, "job-originating-user-name", "nobody"), "");
  // Nor does the job's mark, which every user may read, give the owner away.
  const std::string mark = JobAttribute(left, platform::CupsSpooler::kJobMarkAttribute, "nobody");
  EXPECT_FALSE(mark.empty());
  EXPECT_EQ(mark.find(user), std::string::npos) << mark;

  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(WIFSIGNALED(WaitForExit(killed)));
  service = -1;
  fs::resize_file(log, 0);
  ASSERT_TRUE(StartService(AsServiceAccount())) << qvtest::ReadWholeFile(log);
  const std::vector<std::string> line =
      WaitForLine(R"(qvn32svc: (Cancelled|Could not cancel) held CUPS job ([0-9]+) on Held_Capture left by an earlier run)");
  ASSERT_FALSE(line.empty()) << output;
  EXPECT_EQ(line[1], "Cancelled") << output;
  EXPECT_EQ(line[2], std::to_string(left));
  EXPECT_EQ(cups.WaitForJob(left), IPP_JSTATE_CANCELED);
  EXPECT_FALSE(cups.ReadCapture(kPrinter, left));
  EXPECT_EQ(StopService(), 0);
}

// A queue's own hold (lpadmin -o job-hold-until-default=...), of every kind the scheduler takes:
// the service's job carries it once its document is whole, exactly as a job of lp on the same
// queue, and prints when the hold says (at once where it is over, at a time of day then, not while
// it lasts). A hold the scheduler refuses to take back (a name longer than it takes) leaves the job
// held "indefinite", as the scheduler keeps the lp job, without the run's mark: a warning names the
// hold, the next start leaves the job alone, and it prints whole once an operator releases it. No
// job fails for a hold.
TEST_F(HeldJobsTest, QueuesOwnHoldOfEveryKindIsKeptAsByAJobOfLp) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "Held_Queue";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  const std::string refused(300, 'x');
  // Row kSoon holds until a time of day a few seconds after its job comes.
  constexpr std::size_t kSoon = 9;
  const std::vector<std::string> holds = {"no-hold", "indefinite", "day-time", "evening", "night",  "second-shift",
                                          "third-shift", "weekend", "23:59",   "",        refused};
  struct Pair {
    std::string hold;
    int ours = 0;
    int lps = 0;
  };
  std::vector<Pair> pairs;
  for (std::size_t row = 0; row < holds.size(); ++row) {
    std::string hold = holds[row];
    if (row == kSoon) {
      // The scheduler reads a time of day as UTC.
      const time_t soon = time(nullptr) + 8;
      char text[16];
      tm utc{};
      strftime(text, sizeof text, "%H:%M:%S", gmtime_r(&soon, &utc));
      hold = text;
    }
    SCOPED_TRACE(hold.substr(0, 16));
    ASSERT_TRUE(qvtest::PrivateCups::Lpadmin({"-p", printer, "-o", "job-hold-until-default=" + hold}));
    // Each packet, the last one too, is answered 1.
    Pair pair{hold, PrintWholeJob(*cups, port, "Hold" + std::to_string(row), printer), LpJob(printer, "lp")};
    ASSERT_GT(pair.ours, 0);
    ASSERT_GT(pair.lps, 0);
    jobs.push_back(pair.lps);
    EXPECT_EQ(JobAttribute(pair.ours, platform::CupsSpooler::kJobMarkAttribute), "");
    if (row == kSoon) {
      // Not before its time.
      EXPECT_EQ(cups->GetJob(pair.ours)->state, IPP_JSTATE_HELD);
      EXPECT_EQ(JobAttribute(pair.ours, "job-hold-until"), hold);
    }
    pairs.push_back(pair);
  }
  // The scheduler lets every job go whose hold is over in one pass: once the jobs held until `soon`
  // have printed, so have those whose hold was over earlier.
  EXPECT_EQ(WaitForState(*cups, pairs[kSoon].lps, IPP_JSTATE_COMPLETED, 40), IPP_JSTATE_COMPLETED);
  EXPECT_EQ(WaitForState(*cups, pairs[kSoon].ours, IPP_JSTATE_COMPLETED, 40), IPP_JSTATE_COMPLETED);
  for (std::size_t row = 0; row < pairs.size(); ++row) {
    const Pair& pair = pairs[row];
    SCOPED_TRACE(pair.hold.substr(0, 16));
    if (pair.hold == refused) {
      jobs.push_back(pair.ours);
      EXPECT_EQ(cups->GetJob(pair.lps)->state, IPP_JSTATE_HELD);
      EXPECT_EQ(cups->GetJob(pair.ours)->state, IPP_JSTATE_HELD);
      EXPECT_EQ(JobAttribute(pair.ours, "job-hold-until"), "indefinite");
      const std::vector<std::string> line = WaitForLine(
          R"(qvn32svc: warning: spooler job ([0-9]+) of 'Held_Queue' stays held "indefinite": the print system refused to hold it until "x{300}")");
      ASSERT_FALSE(line.empty()) << output;
      EXPECT_EQ(line[1], std::to_string(pair.ours));
      continue;
    }
    if (cups->GetJob(pair.lps)->state != IPP_JSTATE_HELD) {
      EXPECT_EQ(cups->WaitForJob(pair.lps), IPP_JSTATE_COMPLETED);
      EXPECT_EQ(cups->ReadCapture(printer, pair.ours), "the whole of Hold" + std::to_string(row));
    }
    EXPECT_EQ(cups->GetJob(pair.ours)->state, cups->GetJob(pair.lps)->state);
    EXPECT_EQ(JobAttribute(pair.ours, "job-hold-until"), JobAttribute(pair.lps, "job-hold-until"));
  }
  EXPECT_EQ(StopService(), 0);

  // The job whose hold was refused is no longer the run's: the next start leaves it held.
  const Pair& kept = pairs.back();
  fs::resize_file(log, 0);
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(cups->GetJob(kept.ours)->state, IPP_JSTATE_HELD);
  EXPECT_EQ(qvtest::ReadWholeFile(log).find("held CUPS job " + std::to_string(kept.ours)), std::string::npos)
      << qvtest::ReadWholeFile(log);
  ASSERT_TRUE(Operator("lp -i " + std::to_string(kept.ours) + " -H resume"));
  EXPECT_EQ(cups->ReadCapture(printer, kept.ours), "the whole of Hold" + std::to_string(pairs.size() - 1));
  EXPECT_EQ(StopService(), 0);
}

// A job cut off in the middle is cancelled at the print system, and one line tells how that went,
// once the print system's answer is known: cancelled (also when an operator had cancelled the job
// already), or, with the scheduler stopped, not cancelled in time; never both.
TEST_F(HeldJobsTest, OneTrueLinePerCancelledJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string printer = "Held_Cancel";
  ASSERT_TRUE(cups->AddPrinter(printer));
  ASSERT_TRUE(cups->SetDefault(printer));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  // The service's lines that name the spooler job, once one has come (within 10 s).
  const auto linesOf = [&](int job) {
    const std::string name = "spooler job " + std::to_string(job);
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::istringstream all(qvtest::ReadWholeFile(log));
      for (std::string line; std::getline(all, line);) {
        const std::size_t at = line.find(name);
        if (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(line[at + name.size()])))
          lines.push_back(line);
      }
    }
    return lines;
  };

  // Cut off; and cut off after an operator cancelled it.
  const int plain = StartJobHalfway(*cups, port, "Plain", printer);
  const int byOperator = StartJobHalfway(*cups, port, "Operator", printer);
  ASSERT_GT(plain, 0);
  ASSERT_GT(byOperator, 0);
  ASSERT_TRUE(Operator("cancel " + std::to_string(byOperator)));
  for (const int fd : connections) shutdown(fd, SHUT_RDWR);
  for (const int job : {plain, byOperator}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(linesOf(job),
              std::vector<std::string>{"qvn32svc: job ended before its last block; spooler job " + std::to_string(job) +
                                       " cancelled"});
    EXPECT_EQ(cups->WaitForJob(job), IPP_JSTATE_CANCELED);
  }

  // Cut off while the scheduler does not answer.
  const int frozen = StartJobHalfway(*cups, port, "Frozen", printer);
  ASSERT_GT(frozen, 0);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  shutdown(connections.back(), SHUT_RDWR);
  const std::vector<std::string> lines = linesOf(frozen);
  scheduler.Thaw();
  ASSERT_EQ(lines.size(), 1u) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(lines[0].rfind("qvn32svc: job ended before its last block; spooler job " + std::to_string(frozen) +
                               " of 'Held_Cancel' could not be cancelled in time: the print system did not answer "
                               "(no answer within 5 s)",
                           0),
            0u)
      << lines[0];
  // The cancel may still reach the scheduler once it runs again; nothing of the job is printed.
  const int state = WaitForState(*cups, frozen, IPP_JSTATE_CANCELED, 2);
  EXPECT_TRUE(state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_HELD) << state;
  EXPECT_FALSE(fs::exists(cups->CapturePath(printer, frozen)));
  // No second line for it, then or later.
  EXPECT_EQ(linesOf(frozen), lines);
  EXPECT_EQ(StopService(), 0);
}
