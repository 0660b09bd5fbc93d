// The names a job of command 13 carries, as the private print system records them: the service
// program cleans and bounds the document name as it does the user name, takes a UTF-8 name only
// when it is valid, and gives a job whose user name leaves nothing to "anonymous".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

class JobNamesTest : public qvtest::ServiceTest {};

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
    std::string user;
    std::string title;
  };
  const Case cases[] = {
      {"control characters", JobInfoWithNames("eve\r\nforged\x1b[0m", "Report\x1b]0;evil\x07\r\nNext\x7f"),
       "eveforged[0m", "Report]0;evilNext"},
      {"3,000 bytes", JobInfoWithNames("u2", std::string(3000, 'd')), "u2", std::string(255, 'd')},
      {"multibyte name cut between characters", prototest::JobInfo(longUtf8), "J\xc3\xbcrgen", cut},
      {"invalid UTF-8 names: the 8-bit ones", prototest::JobInfo(invalidUtf8), "hans", "Plan"},
      {"C1 characters in UTF-8", prototest::JobInfo(c1), "c1name", "a31mb"},
      {"empty user name", JobInfoWithNames("", "d5"), "anonymous", "d5"},
      {"nothing left of the user name", JobInfoWithNames("\r\n\t", "d6"), "anonymous", "d6"},
  };
  int lastJob = cups->LastJobId("Names_Capture");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = qvtest::ConnectLoopback(port, 20);
    ASSERT_GE(fd, 0);
    std::string acks;
    for (const std::string& unit : {qvtest::CommandHeader("-1", 13, 0, 0), c.jobInfo,
                                    prototest::Packet(0, std::string("names of ") + c.what)}) {
      acks += static_cast<char>(qvtest::ReadByte(fd));
      send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
    }
    acks += static_cast<char>(qvtest::ReadByte(fd));
    close(fd);
    EXPECT_EQ(acks, std::string("\0\1\1\1", 4));
    const int job = cups->LastJobId("Names_Capture");
    ASSERT_GT(job, lastJob) << qvtest::ReadWholeFile(log);
    lastJob = job;
    EXPECT_EQ(cups->ReadCapture("Names_Capture", job), std::string("names of ") + c.what);
    const auto recorded = cups->GetJob(job);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->user, c.user);
    EXPECT_EQ(recorded->title, c.title);
  }
  EXPECT_EQ(StopService(), 0);
}
