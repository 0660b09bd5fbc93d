// A private CUPS scheduler for test programs (tests/support/private-cupsd.sh): started on first use,
// once per test program, and stopped when the program ends. Printers added here write every job
// into a capture file, so tests can compare what reached the "device" byte for byte.
//
//   #include "support/PrivateCupsTestSupport.h"
//   TEST(Foo, Bar) {
//     QV_REQUIRE_PRIVATE_CUPS(cups);          // skips when cupsd is not installed
//     ASSERT_TRUE(cups->AddPrinter("Foo_Bar"));        // raw queue; or AddPrinter(name, ppdPath)
//     ... print through the client's code (CUPS_SERVER points at the private scheduler) ...
//     EXPECT_EQ(cups->ReadCapture("Foo_Bar", jobId), expectedBytes);
//   }
//
// Printers persist for the rest of the program: give each test its own printer names.
#pragma once

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/SchedulerLogTestSupport.h"

namespace qvtest {

class PrivateCups {
 public:
  struct Job {
    int id = 0;
    int state = 0;  // IPP job-state: 7 cancelled, 8 aborted, 9 completed
    std::string title;
    std::string user;
    std::string format;   // document-format of the (first) document
    std::string printer;  // from job-printer-uri
    std::string media;
  };

  // The program's scheduler, started on first call. nullptr when it is not available; Error() then
  // says why (empty when cupsd is simply not installed).
  static PrivateCups* Get() {
    static std::unique_ptr<PrivateCups> instance = Start();
    return instance.get();
  }
  static std::string& Error() {
    static std::string error;
    return error;
  }

  // A scheduler of the caller's own with the policy a system's scheduler is installed with (job
  // owners private, jobs changed and cancelled by their owner or the system group; see
  // private-cupsd.sh), which every client of the program, and every program it starts, uses from
  // now on until it is destroyed: then the program's scheduler (Get()) is theirs again. nullptr
  // when it is not available.
  static std::unique_ptr<PrivateCups> StartWithStockPolicy() { return StartOwn(true, 0); }
  // A scheduler of the caller's own, as StartWithStockPolicy gives one, with the policy of the
  // program's scheduler and a spool of `kilobytes` KiB, which a larger document fills (a file
  // system of its own: root only). nullptr when it is not available.
  static std::unique_ptr<PrivateCups> StartWithSpoolOf(int kilobytes) { return StartOwn(false, kilobytes); }

  ~PrivateCups() {
    Run("stop");
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!savedEnv_.empty()) cupsSetServer(nullptr);
  }

  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/cups.sock"; }
  std::string OutputDir() const { return dir_ + "/out"; }
  std::string CapturePath(const std::string& printer, int jobId) const {
    return OutputDir() + "/" + printer + "-" + std::to_string(jobId);
  }

  bool AddPrinter(const std::string& name, const std::string& ppd = "") {
    return Run("add", name, ppd);
  }
  bool RemovePrinter(const std::string& name) { return Run("remove", name); }
  // Runs lpadmin with these arguments against the scheduler; true when it succeeded.
  static bool Lpadmin(const std::vector<std::string>& args) {
    std::string command = "lpadmin";
    for (const std::string& a : args) command += " '" + a + "'";
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool SetDefault(const std::string& name) { return Run("default", name); }
  // Stops the scheduler, keeping its printers, and starts it again; while it is halted its
  // printers.conf (PrintersConf()) may be edited.
  bool Halt() { return Run("halt"); }
  bool Resume() { return Run("start", std::to_string(getpid())); }
  std::string PrintersConf() const { return dir_ + "/root/printers.conf"; }

  // Requests the scheduler has answered so far (lines of its access log, with the part it rotated
  // out), once it has logged none for a tenth of a second (at most two seconds).
  long Requests() const { return schedulerlog::WaitUntilQuiet(dir_, std::chrono::milliseconds(100), 20); }

  // Job attributes as the scheduler reports them.
  std::optional<Job> GetJob(int jobId) const {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "root");
    static const char* const kAttrs[] = {"job-id", "job-state", "job-name",
                                         "job-originating-user-name", "document-format",
                                         "document-format-supplied", "job-printer-uri", "media"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(sizeof(kAttrs) / sizeof(kAttrs[0])), nullptr, kAttrs);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
    std::optional<Job> job;
    if (response && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      Job j;
      j.id = jobId;
      auto text = [&](const char* name) -> std::string {
        ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_ZERO);
        const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
        return s ? s : "";
      };
      if (ipp_attribute_t* a = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
        j.state = ippGetInteger(a, 0);
      j.title = text("job-name");
      j.user = text("job-originating-user-name");
      j.format = text("document-format-supplied");
      if (j.format.empty()) j.format = text("document-format");
      j.media = text("media");
      std::string printerUri = text("job-printer-uri");
      j.printer = printerUri.substr(printerUri.rfind('/') + 1);
      job = j;
    }
    ippDelete(response);
    return job;
  }

  // Waits (at most 20 s) until the job has ended; its final state, or 0 when it did not end.
  int WaitForJob(int jobId) const {
    for (int i = 0; i < 1000; ++i) {
      std::optional<Job> job = GetJob(jobId);
      if (job && job->state >= IPP_JSTATE_CANCELED) return job->state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // The bytes that the job delivered to the device, once the job has ended; nullopt when none.
  std::optional<std::string> ReadCapture(const std::string& printer, int jobId) const {
    WaitForJob(jobId);
    std::ifstream in(CapturePath(printer, jobId), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The id of the printer's newest job (any state); 0 when it has none.
  int LastJobId(const std::string& printer) const {
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    int last = 0;
    for (int i = 0; i < count; ++i)
      if (jobs[i].id > last) last = jobs[i].id;
    cupsFreeJobs(count, jobs);
    return last;
  }

  // Every capture file in the output directory (names "PRINTER-JOBID").
  std::vector<std::string> CaptureFiles() const {
    std::vector<std::string> names;
    std::string cmd = "ls -1 '" + OutputDir() + "'";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) names.push_back(s);
      }
      pclose(p);
    }
    return names;
  }

  // Whether cupsd is installed (and can run its jobs).
  static bool Available() { return std::system(("'" + Script() + "' available").c_str()) == 0; }

  static std::string Script() { return std::string(QV_TEST_SOURCE_DIR) + "/support/private-cupsd.sh"; }

 private:
  explicit PrivateCups(std::string dir) : dir_(std::move(dir)) {}

  static std::unique_ptr<PrivateCups> Start() {
    if (!Available()) return nullptr;
    char tmpl[] = "/tmp/qvcups.XXXXXX";
    if (!mkdtemp(tmpl)) {
      Error() = "mkdtemp failed";
      return nullptr;
    }
    std::unique_ptr<PrivateCups> cups(new PrivateCups(tmpl));
    // Every request is logged, so tests can count what a call costs (Requests()).
    setenv("QV_CUPS_ACCESS_LOG", "all", 0);
    if (!cups->Run("start", std::to_string(getpid()))) {
      Error() = "the private cupsd did not start";
      cups->dir_.clear();
      return nullptr;
    }
    // Every thread's client library reads these; the scheduler is the only one the program sees.
    setenv("CUPS_SERVER", cups->Socket().c_str(), 1);
    setenv("CUPS_SERVERROOT", (cups->dir_ + "/client").c_str(), 1);
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    // A home of its own: the user's lpoptions (~/.cups/lpoptions) that a test writes must neither
    // reach the real user's file nor the other test programs that run at the same time.
    const std::string home = cups->dir_ + "/home";
    ::mkdir(home.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    cupsSetServer(cups->Socket().c_str());
    return cups;
  }

  // A scheduler of the caller's own (see StartWithStockPolicy, StartWithSpoolOf).
  static std::unique_ptr<PrivateCups> StartOwn(bool stock, int spoolKilobytes) {
    if (!Available()) return nullptr;
    char tmpl[] = "/tmp/qvcups.XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    std::unique_ptr<PrivateCups> cups(new PrivateCups(tmpl));
    cups->stock_ = stock;
    cups->spoolKilobytes_ = spoolKilobytes;
    if (!cups->Run("start", std::to_string(getpid()))) {
      cups->dir_.clear();
      return nullptr;
    }
    for (const char* name : {"CUPS_SERVER", "CUPS_SERVERROOT"}) {
      const char* value = std::getenv(name);
      cups->savedEnv_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("CUPS_SERVER", cups->Socket().c_str(), 1);
    setenv("CUPS_SERVERROOT", (cups->dir_ + "/client").c_str(), 1);
    cupsSetServer(cups->Socket().c_str());
    return cups;
  }

  bool Run(const std::string& command, const std::string& arg = "", const std::string& arg2 = "") {
    if (dir_.empty()) return false;
    std::string cmd = std::string(stock_ ? "QV_CUPS_POLICY=stock " : "") +
                      (spoolKilobytes_ > 0 ? "QV_CUPS_SPOOL_KB=" + std::to_string(spoolKilobytes_) + " " : "") + "'" +
                      Script() + "' " + command + " '" + dir_ + "'";
    if (!arg.empty()) cmd += " '" + arg + "'";
    if (!arg2.empty()) cmd += " '" + arg2 + "'";
    return std::system(cmd.c_str()) == 0;
  }

  std::string dir_;
  bool stock_ = false;
  int spoolKilobytes_ = 0;
  // The scheduler's environment before this one took its place (StartWithStockPolicy).
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

// Stops the private scheduler's process (SIGSTOP: it still accepts connections but answers
// nothing) and lets it run again at Thaw, or when this goes, whatever happens in the test.
class FrozenScheduler {
 public:
  explicit FrozenScheduler(const PrivateCups& cups) {
    std::ifstream file(cups.Dir() + "/cupsd.pid");
    file >> pid_;
  }
  ~FrozenScheduler() { Thaw(); }
  FrozenScheduler(const FrozenScheduler&) = delete;
  FrozenScheduler& operator=(const FrozenScheduler&) = delete;

  bool Freeze() { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  void Thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace qvtest

// Declares `var` as the program's private scheduler; skips the test when cupsd is not installed
// and fails it when the scheduler does not start.
#define QV_REQUIRE_PRIVATE_CUPS(var)                                           \
  ::qvtest::PrivateCups* var = ::qvtest::PrivateCups::Get();                   \
  if (!var) {                                                                  \
    if (!::qvtest::PrivateCups::Error().empty())                               \
      FAIL() << ::qvtest::PrivateCups::Error();                                \
    GTEST_SKIP() << "cupsd is not installed";                                  \
  }
