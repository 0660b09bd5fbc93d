// Job headers, packets and raw jobs at the print output.
#include <gtest/gtest.h>

#include <random>

#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

class ProtoJobTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override { Connect(); }

  // Starts command 13 and sends the job header; returns the answer to the header.
  Bytes SendJobHeader(const Bytes& jobInfo, const std::string& printer = "3") {
    Connect();
    comm->Feed(Header(13, 2, printer));
    EXPECT_EQ(comm->Take(), Ack({1}));
    comm->Feed(jobInfo);
    return comm->Take();
  }

  static Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng() % 7);  // compressible, not trivial
    return out;
  }
};

}  // namespace

TEST_F(ProtoJobTest, JobHeaderNamesAndVersions) {
  struct Case {
    const char* what;
    Bytes jobInfo;
    bool hasUser;
    std::string user;
    std::string document;
  };
  JobInfoFields v1;
  v1.user = "M\xFCller";  // ANSI
  v1.document = "Report";
  JobInfoFields v2 = v1;
  v2.v2 = true;
  v2.utf8User = "J\xC3\xBCrgen";
  v2.utf8Document = "\xE2\x82\xAC Invoice";
  JobInfoFields v2NoUtf8 = v1;
  v2NoUtf8.v2 = true;
  JobInfoFields none;

  // wUserOffset 8 is not a JOBINFO_V2: bytes 12-15 (offsets pointing at "Bad") are not read.
  const Bytes notV2 = Le16(20) + Le16(0) + Le16(8) + Le16(0) + Bytes("Al\0\0", 4) + Le16(16) +
                     Le16(16) + Bytes("Bad\0", 4);

  // A UTF-8 name beyond wSize is not taken: the 8-bit one stays.
  Bytes beyond = JobInfo(v2NoUtf8);
  beyond.replace(12, 2, Le16(static_cast<unsigned>(beyond.size())));
  // A name that does not end inside wSize is not taken.
  Bytes unterminated = Le16(12) + Le16(0) + Le16(0) + Le16(8) + "Docu";
  // UTF-8 names that are no valid UTF-8 leave the 8-bit ones.
  JobInfoFields invalidUtf8 = v2;
  invalidUtf8.utf8User = "\xff\xfe";
  invalidUtf8.utf8Document = "x\xc3";
  // An empty 8-bit user name (offset 12), and one of control characters only; control characters
  // leave the document name.
  const Bytes emptyUser = Le16(17) + Le16(0) + Le16(12) + Le16(13) + Bytes(4, '\0') + Bytes("\0Doc\0", 5);
  JobInfoFields controls;
  controls.user = "\r\n";
  controls.document = "Re\x1b[0mport\r\n";

  const Case cases[] = {
      {"v1", JobInfo(v1), true, "M\xC3\xBCller", "Report"},
      {"v2 utf8 replaces", JobInfo(v2), true, "J\xC3\xBCrgen", "\xE2\x82\xAC Invoice"},
      {"v2 without utf8", JobInfo(v2NoUtf8), true, "M\xC3\xBCller", "Report"},
      {"no names", JobInfo(none), false, "", "Quorvane Job"},
      {"offset 8 is v1", notV2, true, "Al", "Quorvane Job"},
      {"utf8 beyond wSize", beyond, true, "M\xC3\xBCller", "Report"},
      {"unterminated", unterminated, false, "", "Quorvane Job"},
      {"invalid utf8", JobInfo(invalidUtf8), true, "M\xC3\xBCller", "Report"},
      {"empty user", emptyUser, true, "anonymous", "Doc"},
      {"control characters", JobInfo(controls), true, "anonymous", "Re[0mport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    print = PrintLog{};
    EXPECT_EQ(SendJobHeader(c.jobInfo), Ack({1}));
    comm->Feed(Packet(0, "data"));
    EXPECT_EQ(comm->Take(), Ack({1}));
    ASSERT_EQ(print.opens.size(), 1u);
    EXPECT_EQ(print.opens[0].printerID, 3);
    EXPECT_EQ(print.opens[0].hasUser, c.hasUser);
    EXPECT_EQ(print.opens[0].user, c.user);
    EXPECT_TRUE(print.opens[0].hasDocument);
    EXPECT_EQ(print.opens[0].document, c.document);
    EXPECT_EQ(print.opens[0].jobType, 0);
  }
}

TEST_F(ProtoJobTest, JobHeaderRefusals) {
  JobInfoFields v2;
  v2.user = "u";
  v2.v2 = true;
  Bytes shortV2 = JobInfo(v2);
  shortV2.replace(0, 2, Le16(14));
  shortV2.resize(14);
  shortV2.replace(4, 2, Le16(13));
  const Bytes cases[] = {
      Le16(2) + Le16(0),              // wSize 2: never complete before, refused now
      Le16(7) + Bytes(5, '\0'),       // too short for the fixed fields
      Le16(0) + Bytes(6, '\0'),       // wSize 0
      shortV2,                        // V2 shorter than 16 bytes
      JobInfo({}) + Packet(0, "x"),   // the first packet in the same receive
      JobInfo({0x0A}),                // rewritten to 2
      JobInfo({0x11}),                // renderer V3 without a renderer
      JobInfo({0x04}),
      JobInfo({0x40}),
  };
  for (const Bytes& jobInfo : cases) {
    SCOPED_TRACE(testing::PrintToString(jobInfo));
    EXPECT_EQ(SendJobHeader(jobInfo), Ack({3}));
    EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
    EXPECT_TRUE(proto()->IsFinished());
  }
}

TEST_F(ProtoJobTest, JobFlagsRewriteAndPostScript) {
  // 0x22 becomes 0x20: PostScript for a file printer (job type 3).
  EXPECT_EQ(SendJobHeader(JobInfo({0x22})), Ack({1}));
  comm->Feed(Packet(0, "%!PS"));
  ASSERT_EQ(print.opens.size(), 1u);
  EXPECT_EQ(print.opens[0].jobType, 3);
  EXPECT_EQ(proto()->GetJobFlags(), 0x20);
  // 0x06 becomes 0x01 (EMF), 0x0E becomes 0x03, 0x02 becomes 0 (raw).
  for (auto [in, out] : {std::pair<WORD, WORD>{0x06, 0x01}, {0x0E, 0x03}, {0x02, 0x00}}) {
    EXPECT_EQ(SendJobHeader(JobInfo({in})), Ack({1})) << in;
    EXPECT_EQ(proto()->GetJobFlags(), out) << in;
  }
}

TEST_F(ProtoJobTest, JobHeaderInPieces) {
  JobInfoFields fields;
  fields.document = "Doc";
  const Bytes jobInfo = JobInfo(fields);
  Connect();
  comm->Feed(Header(13));
  comm->Take();
  comm->Feed(jobInfo.substr(0, 1));
  comm->Feed(jobInfo.substr(1, 1));
  EXPECT_EQ(comm->Take(), "");
  comm->Feed(jobInfo.substr(2));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::WAITPACKETHEADER);
}

TEST_F(ProtoJobTest, RawJobArrivesByteExact) {
  const Bytes parts[] = {RandomBytes(70000, 1), RandomBytes(1, 2), Bytes(), RandomBytes(9000, 3)};
  comm->Feed(Header(7, 2, "7"));
  EXPECT_EQ(comm->Take(), Ack({1}));
  Bytes expected;
  // Sequence numbers repeat: only 0 ends the job.
  const unsigned sequence[] = {5, 5, 1, 0};
  for (size_t i = 0; i < 4; ++i) {
    const Bytes packet = Packet(sequence[i], parts[i]);
    // A packet header split 3 + 7, then the data in receives of at most 511 bytes.
    comm->Feed(packet.substr(0, 3));
    comm->Feed(packet.substr(3, 7));
    comm->Feed(packet.substr(10));
    EXPECT_EQ(comm->Take(), Ack({1})) << i;
    expected += parts[i];
  }
  EXPECT_EQ(print.data, expected);
  ASSERT_EQ(print.opens.size(), 1u);
  EXPECT_EQ(print.opens[0].printerID, 7);
  EXPECT_FALSE(print.opens[0].hasUser);      // command 7: no names
  EXPECT_FALSE(print.opens[0].hasDocument);
  const std::vector<std::pair<bool, bool>> flags = {
      {false, true}, {false, false}, {false, false}, {true, false}};
  EXPECT_EQ(print.flags, flags);
  EXPECT_EQ(print.closes, 1);
  EXPECT_EQ(print.aborts, 0);
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  // A receive in GOTDATA is ignored.
  comm->Feed("more");
  EXPECT_EQ(comm->Take(), "");
  comm.reset();
  EXPECT_EQ(print.aborts, 0);
}

TEST_F(ProtoJobTest, PacketHeaderAndDataInOneReceive) {
  comm->Feed(Header(7));
  comm->Take();
  comm->Feed(Packet(1, "abc"), 1 << 20);
  EXPECT_EQ(comm->Take(), Ack({1}));
  comm->Feed(Packet(0, "def") + "!", 1 << 20);
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(print.data, "abc");
  EXPECT_EQ(print.closes, 0);
  EXPECT_EQ(print.aborts, 1);
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(ProtoJobTest, BrokenPacketsFailTheJob) {
  Bytes corrupt = Packet(0, "hello world");
  corrupt[14] ^= 0x55;
  const Bytes huge = Le16(0) + Le32(MAX_PACKET_SIZE + 1) + Le32(10);
  const Bytes hugeOriginal = Le16(0) + Le32(10) + Le32(MAX_PACKET_SIZE + 1);
  const Bytes empty = Le16(0) + Le32(0) + Le32(0);
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"corrupt zlib", corrupt},
      {"compressed size above the bound", huge},
      {"original size above the bound", hugeOriginal},
      {"announced size larger than the data", Packet(0, "hello", 6)},
      {"announced size smaller than the data", Packet(0, "hello", 4)},
      {"no compressed bytes", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    print = PrintLog{};
    Connect();
    comm->Feed(Header(7));
    comm->Take();
    comm->Feed(Packet(1, "first"));
    EXPECT_EQ(comm->Take(), Ack({1}));
    comm->Feed(c.packet);
    EXPECT_EQ(comm->Take(), Ack({0}));
    EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
    EXPECT_EQ(print.closes, 0);
    EXPECT_EQ(print.aborts, 1);
  }
}

TEST_F(ProtoJobTest, OutputFailures) {
  print.failOpen = -1;
  comm->Feed(Header(7, 2, "42"));
  comm->Take();
  comm->Feed(Packet(0, "x"));
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(print.aborts, 0);  // nothing was opened

  print = PrintLog{};
  print.failWrite = 5;
  Connect();
  comm->Feed(Header(7));
  comm->Take();
  comm->Feed(Packet(1, "x"));
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_EQ(print.aborts, 1);
  EXPECT_EQ(print.closes, 0);
}

TEST_F(ProtoJobTest, EmptyLastPacket) {
  comm->Feed(Header(7));
  comm->Take();
  comm->Feed(Packet(1, "abc"));
  comm->Feed(Packet(0, ""));
  EXPECT_EQ(comm->Take(), Ack({1, 1}));
  EXPECT_EQ(print.data, "abc");
  EXPECT_EQ(print.flags.back(), std::make_pair(true, false));
  EXPECT_EQ(print.closes, 1);
}

TEST_F(ProtoJobTest, JobThatBreaksOffIsAborted) {
  // The peer goes away between packets, or in the middle of one.
  for (size_t cut : {size_t{0}, size_t{12}}) {
    SCOPED_TRACE(cut);
    print = PrintLog{};
    Connect();
    comm->Feed(Header(7));
    comm->Feed(Packet(1, "part one"));
    comm->Feed(Packet(0, "part two").substr(0, cut));
    proto()->OnConnClose();
    EXPECT_TRUE(proto()->IsFinished());
    comm.reset();
    EXPECT_EQ(print.closes, 0);
    EXPECT_EQ(print.aborts, 1);
  }
}

TEST_F(ProtoJobTest, LastPacketAfterCloseCompletesTheJob) {
  comm->Feed(Header(7));
  comm->Take();
  const Bytes last = Packet(0, "tail");
  comm->Feed(last.substr(0, 12));
  proto()->OnConnClose();  // close pending: the data path ends the job
  comm->Feed(last.substr(12));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(print.closes, 1);
  EXPECT_EQ(print.aborts, 0);
}
