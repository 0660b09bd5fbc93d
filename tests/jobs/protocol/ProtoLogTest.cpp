// What the engine logs where the wire shows nothing: why a connection ended.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/ProtoTestSupport.h"
#include "foundation/log/DebugLog.h"
#include "support/LogCaptureTestSupport.h"
#include "support/TempRegistryTestSupport.h"

using namespace prototest;

namespace {

// Counts the lines that end with the given text, so a log line's own prefix can vary. Lines
// shorter than the text count as no match.
size_t CountEnding(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
  }));
}

// A single record appended behind the "EMF01" start of the packet; the test expects it to draw the
// "ID over 128" log line.
Bytes EmfRecordForLog() { return Bytes("\xC8", 1) + Le32(8) + "abc"; }

}  // namespace

TEST(ProtoLogTest, ConnectionEndsAreLogged) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR | LOG_WARNING | LOG_INFO));
  ProtoHarness harness;
  harness.Connect();
  // Builds the " (Proto 0x…)" ending in lower-case hex from the first connection's id. The texts
  // matched with it belong to that first connection.
  const std::string id = " (Proto 0x" + [&] {
    char hex[16];
    snprintf(hex, sizeof(hex), "%x", harness.proto()->GetId());
    return std::string(hex);
  }() + ")";

  // Three connections, each ending in its own way: a byte behind the header, command 0, and an EMF
  // job with the record above.
  harness.comm->Feed(Header(18) + "x");  // a byte behind the header
  harness.Connect();
  harness.comm->Feed(Header(0));
  harness.Connect();
  harness.comm->Feed(Header(13));
  harness.comm->Feed(JobInfo({JOB_EMF}));
  harness.comm->Feed(Packet(0, "EMF01" + EmfRecordForLog()));
  const std::vector<std::string> lines = log.Texts();
  EXPECT_EQ(CountEnding(lines, "received extra bytes in WAITFORHEADER" + id), 1u);
  EXPECT_EQ(CountEnding(lines, "WaitHeader : (CommandHeader) Command: 18, PrinterID: 3," + id), 1u);
  EXPECT_GE(CountEnding(lines, "Ack sent: 1" + id), 1u);
  // These two lines come from later connections, so they are matched anywhere in a line, with any
  // id.
  bool unknown = false, over128 = false;
  for (const std::string& l : lines) {
    unknown |= l.find("Unknown Command(0) (Proto 0x") != std::string::npos;
    over128 |= l.find("ProcessPrintStream: ID over 128 (Proto 0x") != std::string::npos;
  }
  EXPECT_TRUE(unknown);
  EXPECT_TRUE(over128);
}

TEST(ProtoLogTest, FaultyJobHeaderNamesAreLogged) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(LOG_ERROR));
  ProtoHarness harness;
  harness.Connect();
  // JOBINFO_V2 of 23 bytes: 8-bit user "Al" at 16, UTF-8 user at 23 (beyond), UTF-8 document
  // "Docu" at 19 without its terminator.
  const Bytes jobInfo = Le16(23) + Le16(0) + Le16(16) + Le16(0) + Bytes(4, '\0') + Le16(23) +
                        Le16(19) + Bytes("Al\0", 3) + "Docu";
  harness.comm->Feed(Header(13));
  harness.comm->Feed(jobInfo);
  // The command and the job header are both answered with 1: the faulty UTF-8 names are logged,
  // and the job is not refused.
  EXPECT_EQ(harness.comm->Take(), Ack({1, 1}));
  const std::vector<std::string> lines = log.Texts();
  // Each faulty name is logged exactly once.
  EXPECT_EQ(CountEnding(lines, "Wrong JOBINFO_V2! UTF8-document name exceeds struct (struct size: "
                               "23, doc pos: 19, doc len: 4"),
            1u);
  EXPECT_EQ(CountEnding(lines,
                        "Wrong JOBINFO_V2! UTF8-user name is beyond struct (struct size: 23, user "
                        "pos: 23"),
            1u);
}
