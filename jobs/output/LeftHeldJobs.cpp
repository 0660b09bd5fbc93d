/*
 * Cancels print-system jobs that ended runs of the same client program left held. It lists the
 * held jobs that carry the mark and keeps those that name this build's program and have a recorded
 * run that has ended. It cancels each of them and logs one line per job.
 */
#include "jobs/output/LeftHeldJobs.h"

#include <vector>

#include "foundation/log/DebugLog.h"
#include "platform/print/SchedulerDeadline.h"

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
  // Service, and any value outside the enumeration, names the service program.
  return "qvn32svc";
}

}  // namespace

std::string HeldJobProgram(ClientBuild build) { return ProgramOf(build); }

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
    // Skips jobs of another program, jobs without a run record and jobs of a run that still runs.
    if (job.program != program || !job.run || !job.run->HasEnded()) continue;
    const unsigned long pid = job.run->pid;
    if (spooler.CancelHeldJob(job)) {
      LogNotice("QvnClnt", "Cancelled held CUPS job %d on %s left by an earlier run (pid %lu)", job.id,
                job.printer.c_str(), pid);
      ++cancelled;
    } else {
      // A failed cancel is logged and not counted, and the loop goes on with the next job.
      LogMessage(LOG_ERROR, "QvnClnt", "Could not cancel held CUPS job %d on %s left by an earlier run (pid %lu): %s",
                 job.id, job.printer.c_str(), pid, spooler.LastErrorText().c_str());
    }
  }
  return cancelled;
}
