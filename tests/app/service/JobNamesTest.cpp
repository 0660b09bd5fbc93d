// The names a job of command 13 carries, as the private print system records them: the service
// program cleans and bounds the document name, and takes a UTF-8 name only when it is valid. Whose
// the job is, "TryImpersonification" decides: the user's when the switch is on and the user's
// account exists, else the service's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

class JobNamesTest : public qvtest::ServiceTest {
 protected:
  // Prints a job with this job header on the default printer `printer` through the service: the
  // job's id at the print system, once its data has arrived whole; 0 when it did not.
  int PrintJob(const qvtest::PrivateCups& cups, const std::string& printer, const prototest::Bytes& jobInfo,
               const std::string& data) {
    const int before = cups.LastJobId(printer);
    const int fd = qvtest::ConnectLoopback(port, 20);
    if (fd < 0) return 0;
    std::string acks;
    for (const std::string& unit : {qvtest::CommandHeader("-1", 13, 0, 0), jobInfo, prototest::Packet(0, data)}) {
      acks += static_cast<char>(qvtest::ReadByte(fd));
      send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
    }
    acks += static_cast<char>(qvtest::ReadByte(fd));
    close(fd);
    EXPECT_EQ(acks, std::string("\0\1\1\1", 4));
    const int job = cups.LastJobId(printer);
    if (job <= before) return 0;
    EXPECT_EQ(cups.ReadCapture(printer, job), data);
    return job;
  }
};

// A JOBINFO whose 8-bit user and document names are the given bytes, both present even when empty.
prototest::Bytes JobInfoWithNames(const std::string& user, const std::string& document) {
  const unsigned documentOffset = 12 + static_cast<unsigned>(user.size()) + 1;
  const std::string tail = user + '\0' + document + '\0';
  return prototest::Le16(12 + static_cast<unsigned>(tail.size())) + prototest::Le16(0) + prototest::Le16(12) +
         prototest::Le16(documentOffset) + prototest::Bytes(4, '\0') + tail;
}

}  // namespace

TEST_F(JobNamesTest, CupsRecordsCleanBoundedNames) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Names_Capture"));
  ASSERT_TRUE(cups->SetDefault("Names_Capture"));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);

  prototest::JobInfoFields invalidUtf8;
  invalidUtf8.user = "hans";
  invalidUtf8.document = "Plan";
  invalidUtf8.v2 = true;
  invalidUtf8.utf8User = "\xff\xfe";
  invalidUtf8.utf8Document = "x\xc3";
  prototest::JobInfoFields longUtf8 = invalidUtf8;
  longUtf8.utf8User = "J\xc3\xbcrgen";
  longUtf8.utf8Document = "xy";
  for (int i = 0; i < 1500; ++i) longUtf8.utf8Document += "\xc3\xa4";  // 3,002 bytes
  std::string cut = "xy";
  for (int i = 0; i < 126; ++i) cut += "\xc3\xa4";  // 254 bytes: the next character would pass 255
  prototest::JobInfoFields c1;
  c1.user = "u";
  c1.document = "d";
  c1.v2 = true;
  c1.utf8User = "c1\xc2\x85name";
  c1.utf8Document = "a\xc2\x9b" "31mb";

  struct Case {
    const char* what;
    prototest::Bytes jobInfo;
    std::string title;
  };
  const Case cases[] = {
      {"control characters", JobInfoWithNames("eve\r\nforged\x1b[0m", "Report\x1b]0;evil\x07\r\nNext\x7f"),
       "Report]0;evilNext"},
      {"3,000 bytes", JobInfoWithNames("u2", std::string(3000, 'd')), std::string(255, 'd')},
      {"multibyte name cut between characters", prototest::JobInfo(longUtf8), cut},
      {"invalid UTF-8 names: the 8-bit ones", prototest::JobInfo(invalidUtf8), "Plan"},
      {"C1 characters in UTF-8", prototest::JobInfo(c1), "a31mb"},
      {"empty user name", JobInfoWithNames("", "d5"), "d5"},
      {"nothing left of the user name", JobInfoWithNames("\r\n\t", "d6"), "d6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int job = PrintJob(*cups, "Names_Capture", c.jobInfo, std::string("names of ") + c.what);
    ASSERT_GT(job, 0) << qvtest::ReadWholeFile(log);
    const auto recorded = cups->GetJob(job);
    ASSERT_TRUE(recorded);
    // The service's own job, whatever the user name: "TryImpersonification" is off.
    EXPECT_EQ(recorded->user, cupsUser());
    EXPECT_EQ(recorded->title, c.title);
  }
  EXPECT_EQ(StopService(), 0);
}

// The switch decides whose the job is at the print system: with it on, the job header's user's when
// the account exists, else the service's own; with it off, the service's own in every case.
TEST_F(JobNamesTest, TryImpersonificationDecidesWhoseTheJobIs) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Owner_Capture"));
  ASSERT_TRUE(cups->SetDefault("Owner_Capture"));
  const std::string own = cupsUser();
  ASSERT_NE(own, "nobody");
  struct Case {
    const char* user;
    std::string owner;
  };
  struct Run {
    bool on;
    std::vector<Case> cases;
  };
  const Run runs[] = {
      {false, {{"nobody", own}, {"qv-no-such-user", own}}},
      {true, {{"nobody", "nobody"}, {"qv-no-such-user", own}}},
  };
  for (const Run& run : runs) {
    SetValue("TryImpersonification", "REG_DWORD", run.on ? "1" : "0");
    ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
    for (const Case& c : run.cases) {
      SCOPED_TRACE(std::string(c.user) + (run.on ? ", on" : ", off"));
      const int job = PrintJob(*cups, "Owner_Capture", JobInfoWithNames(c.user, "Owned"), "owned by " + c.owner);
      ASSERT_GT(job, 0) << qvtest::ReadWholeFile(log);
      EXPECT_EQ(cups->GetJob(job)->user, c.owner);
    }
    EXPECT_EQ(StopService(), 0);
  }
}
