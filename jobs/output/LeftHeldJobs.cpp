#include "jobs/output/LeftHeldJobs.h"

#include <optional>
#include <string_view>
#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/print/SchedulerDeadline.h"
#include "platform/system/ProcessRun.h"

namespace {

const char* ProgramOf(ClientBuild build) {
  switch (build) {
    case ClientBuild::Desktop:
      return "qvnclnt32";
    case ClientBuild::InProcess:
      return "QVClnt";
    case ClientBuild::Service:
      break;
  }
  return "qvn32svc";
}

// The run that left the job, when its mark names `program`.
std::optional<platform::ProcessRun> RunOf(const std::string& mark, std::string_view program) {
  const std::string_view text(mark);
  if (text.size() <= program.size() || text.substr(0, program.size()) != program || text[program.size()] != ' ')
    return std::nullopt;
  return platform::ProcessRun::Parse(text.substr(program.size() + 1));
}

}  // namespace

std::string HeldJobMark(ClientBuild build) {
  return std::string(ProgramOf(build)) + ' ' + platform::ProcessRun::Current().Text();
}

int CancelLeftHeldJobs(platform::Spooler& spooler, ClientBuild build) {
  const char* program = ProgramOf(build);
  const platform::SchedulerDeadline deadline;
  std::vector<platform::SpoolerHeldJob> jobs;
  if (!spooler.ListMarkedHeldJobs(jobs)) {
    LogMessage(LOG_WARNING, "QvnClnt", "Could not look for held jobs left by an earlier run of %s: %s", program,
               spooler.LastFailureText().c_str());
    return 0;
  }
  int cancelled = 0;
  for (const platform::SpoolerHeldJob& job : jobs) {
    const std::optional<platform::ProcessRun> run = RunOf(job.mark, program);
    if (!run || !run->HasEnded()) continue;
    const unsigned long pid = run->pid;
    if (spooler.CancelHeldJob(job)) {
      LogNotice("QvnClnt", "Cancelled held CUPS job %d on %s left by an earlier run (pid %lu)", job.id,
                job.printer.c_str(), pid);
      ++cancelled;
    } else {
      LogMessage(LOG_ERROR, "QvnClnt", "Could not cancel held CUPS job %d on %s left by an earlier run (pid %lu): %s",
                 job.id, job.printer.c_str(), pid, spooler.LastErrorText().c_str());
    }
  }
  return cancelled;
}
