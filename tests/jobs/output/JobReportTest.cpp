// The job's line: what each part says for the kinds of output a job can have, and that texts
// from outside cannot break the line.
#include "jobs/output/JobReport.h"

#include <gtest/gtest.h>

#include <string>

TEST(JobReportTest, LineNamesPeerPrinterCupsJobBytesAndResult) {
  struct Case {
    const char* name;
    std::string peer;
    int requested;
    PrintJobTarget target;
    bool viaRenderer;
    std::uint64_t arrived;
    const char* expected;
  };
  // The count is what arrived, not what the output has written of it so far.
  const Case cases[] = {
      {"spooler job", "192.0.2.7", -1, {4, "Office", 17, false, 10000, true}, false, 70001,
       "Job from 192.0.2.7: printer ID 4 \"Office\", CUPS job 17, 70001 bytes: done"},
      {"no printer for the ID", "192.0.2.7", 9, {9, "", 0, false, 0, true}, false, 65536,
       "Job from 192.0.2.7: printer ID 9 (no printer found), no CUPS job, 65536 bytes: done"},
      {"ended before its printer was opened", "192.0.2.7", 1, {}, false, 0,
       "Job from 192.0.2.7: printer ID 1 (not opened), no CUPS job, 0 bytes: done"},
      {"queued output file", "::1", 2, {2, "Pdf", 0, true, 500, true}, false, 512,
       "Job from ::1: printer ID 2 \"Pdf\", CUPS job once the queued output file prints, 512 bytes: done"},
      {"renderer job on a channel", "", 3, {3, "Wide", 0, false, 0, true}, true, 4096,
       "Job from a virtual channel: printer ID 3 \"Wide\", CUPS job by the renderer, 4096 bytes: done"},
      {"name and peer with line breaks", "a\nb", 1, {1, "Evil\r\nqvn32svc: forged", 5, false, 1, true}, false, 1,
       "Job from a\\nb: printer ID 1 \"Evil\\r\\nqvn32svc: forged\", CUPS job 5, 1 bytes: done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CJobReport report;
    report.Start(c.peer, c.requested);
    report.SetTarget(c.target);
    if (c.viaRenderer) report.SetViaRenderer();
    report.AddBytes(c.arrived);
    EXPECT_EQ(report.FormatLine("done"), c.expected);
  }
}

TEST(JobReportTest, LineIsWrittenOncePerJobAndToStderr) {
  CJobReport report;
  report.Finish("printed");  // no job started: nothing
  report.Start("192.0.2.7", 4);
  report.SetTarget({4, "Office", 17, false, 10, true});
  report.AddBytes(10);
  testing::internal::CaptureStderr();
  report.Finish("printed");
  report.Finish("failed");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": Job from 192.0.2.7: printer ID 4 \"Office\", CUPS job 17, 10 bytes: printed\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
  EXPECT_FALSE(report.IsStarted());
  // The next job starts empty: nothing of the last one's target or bytes.
  report.Start("192.0.2.8", 5);
  EXPECT_EQ(report.FormatLine("x"), "Job from 192.0.2.8: printer ID 5 (not opened), no CUPS job, 0 bytes: x");
}
