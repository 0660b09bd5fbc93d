// Jobs that a client run left held in the print system. A run holds each job until the job's
// document has arrived whole, marks it, and keeps to itself which program and run hold it and the
// job's owner (see CupsSpooler); killed in the middle, it leaves the job held for good. The release takes the mark away, so a job let go
// is never cancelled here, whoever holds it later (an operator, or a queue that holds every job).
// The next start of the same program cancels what runs that have ended left, each as the job's
// owner (a print system may let only the owner cancel a job, and keep the owner's name from
// others), and nothing else: no job of another program, none without the mark, none of a run that
// still runs.
#pragma once

#include <string>

#include "foundation/modules/ClientBuild.h"
#include "platform/print/Spooler.h"

// The program of `build`, as the runs' records of their held jobs name it.
std::string HeldJobProgram(ClientBuild build);

// Cancels the held jobs that ended runs of the program of `build` left, with one line each, and
// returns how many. A print system that does not answer holds the caller no longer than one
// request's time-out in all.
int CancelLeftHeldJobs(platform::Spooler& spooler, ClientBuild build);
