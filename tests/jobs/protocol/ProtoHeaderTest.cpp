// Command headers, dispatch, lockstep rules and the HTTP probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/ProtoTestSupport.h"

using namespace prototest;

namespace {

class ProtoHeaderTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override { Connect(); }
};

}  // namespace

TEST_F(ProtoHeaderTest, ConnectionStartsWithAck0) {
  EXPECT_EQ(ack0, Ack({0}));
  EXPECT_EQ(proto()->GetState(), CProto::WAITFIRSTHEADER);
  client.mobile = TRUE;
  Connect();
  EXPECT_EQ(ack0, Ack({0x80}));
}

TEST_F(ProtoHeaderTest, CommandsAndVersions) {
  struct Case {
    DWORD command;
    DWORD version;
    Bytes answer;
    int state;
  };
  const Case cases[] = {
      {7, 3, Ack({0}), CProto::CMDERR},               // unknown version
      {2, 1, Ack({0}), CProto::CMDERR},               // version 1 only for command 1
      {7, 1, Ack({0}), CProto::CMDERR},
      {0, 2, Ack({3}), CProto::CMDERR},               // codes outside the table
      {15, 2, Ack({3}), CProto::CMDERR},
      {243, 2, Ack({3}), CProto::CMDERR},
      {4, 2, Ack({3}), CProto::CMDERR},               // fonts and spool memory refused
      {5, 2, Ack({3}), CProto::CMDERR},
      {6, 2, Ack({3}), CProto::CMDERR},
      {7, 2, Ack({1}), CProto::WAITPACKETHEADER},
      {13, 2, Ack({1}), CProto::WAITJOBHEADER},
      {18, 2, Ack({1}), CProto::WAITFORHEADER},
      {8, 2, Ack({1}) + Le32(65536), CProto::GOTDATA},
      {9, 2, Ack({1}) + Le32(128000), CProto::GOTDATA},
      {12, 2, Ack({1}) + Le32(4711), CProto::GOTDATA},
      {16, 2, Ack({3}), CProto::WAITFORHEADER},       // no TLS layer: refused, stays
      // Commands served by handlers that are not installed are refused, never faked.
      {2, 2, Ack({3}), CProto::CMDERR},
      {14, 2, Ack({3}), CProto::CMDERR},
      {17, 2, Ack({3}), CProto::CMDERR},
      {19, 2, Ack({3}), CProto::CMDERR},
      {20, 2, Ack({3}), CProto::CMDERR},
      {3, 2, Ack({3}), CProto::CMDERR},
      {240, 2, Ack({3}), CProto::CMDERR},
      {241, 2, Ack({3}), CProto::CMDERR},
      {242, 2, Ack({3}), CProto::CMDERR},
      {1, 1, Ack({3}), CProto::CMDERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << " version " << c.version);
    Connect();
    comm->Feed(Header(c.command, c.version));
    EXPECT_EQ(comm->Take(), c.answer);
    EXPECT_EQ(proto()->GetState(), c.state);
    EXPECT_EQ(proto()->IsFinished(), c.state == CProto::CMDERR);
  }
}

TEST_F(ProtoHeaderTest, PrinterIdText) {
  struct Case {
    std::string text;
    int id;
  };
  const Case cases[] = {{"  -1", -1},       {"abc", 0},    {"42", 42},
                        {"+7x", 7},         {"", 0},       {"\t12 3", 12},
                        {"99999999999999999999", 2147483647},
                        {"-99999999999999999999", -2147483647 - 1}};
  for (const Case& c : cases) {
    Bytes field(20, '\0');
    field.replace(0, c.text.size(), c.text);
    EXPECT_EQ(CProto::ParsePrinterID(reinterpret_cast<const BYTE*>(field.data()), 20), c.id)
        << c.text;
  }
}

TEST_F(ProtoHeaderTest, MobileModeIgnoresPrinterId) {
  client.mobile = TRUE;
  Connect();
  comm->Feed(Header(7, 2, "3"));
  comm->Feed(Packet(0, "x"));
  ASSERT_EQ(print.opens.size(), 1u);
  EXPECT_EQ(print.opens[0].printerID, -1);
}

TEST_F(ProtoHeaderTest, SplitHeaderIsDispatchedOnce) {
  const Bytes header = Header(18);
  comm->Feed(header.substr(0, 20));
  EXPECT_EQ(comm->Take(), "");
  comm->Feed(header.substr(20));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_FALSE(proto()->IsFinished());
}

TEST_F(ProtoHeaderTest, ExtraBytesBehindHeaderEndTheConnection) {
  comm->Feed(Header(18) + "x");
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_TRUE(proto()->IsFinished());
}

TEST_F(ProtoHeaderTest, SecondHeaderEndsTheConnectionWithoutAnswer) {
  comm->Feed(Header(18));
  comm->Take();
  comm->Feed(Header(18));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
  EXPECT_TRUE(proto()->IsFinished());
  // Later receives are ignored and do not answer again.
  comm->Feed(Header(18));
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoHeaderTest, HttpProbeOnlyAtTheStartOfAHeader) {
  const char* request[] = {"GET / HTTP/1.0\r\n", "Host: x\r\n", "\r\n"};
  for (const char* piece : request) comm->Feed(piece);
  const Bytes answer = comm->Take();
  ASSERT_EQ(answer.size(), 213u);
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_NE(answer.find("Content-Length: 43\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(170, 6), "GIF89a");
  EXPECT_EQ(answer.back(), ';');
  EXPECT_TRUE(comm->disconnected);
  EXPECT_TRUE(proto()->IsFinished());

  // A lower-case g that continues a header is header data: no HTTP answer.
  Connect();
  Bytes header = Header(18);
  header[20] = 'g';  // the version field then starts with 'g'
  comm->Feed(header.substr(0, 20));
  comm->Feed(header.substr(20));
  EXPECT_EQ(comm->Take(), Ack({0}));
  EXPECT_FALSE(comm->disconnected);

  // After a completed query, a G starts a new header and so an HTTP request.
  Connect();
  comm->Feed(Header(18));
  comm->Take();
  comm->Feed("get /\r\n\r\n");
  EXPECT_EQ(comm->Take().size(), 213u);
}

TEST_F(ProtoHeaderTest, HttpRequestWithoutEndIsAnsweredAtItsBound) {
  comm->Feed("G");
  int pieces = 0;
  for (; pieces < 100 && !proto()->IsFinished(); ++pieces) comm->Feed(Bytes(511, 'a'));
  EXPECT_TRUE(proto()->IsFinished());
  EXPECT_LE(pieces * 511u, CHttpProbe::kMaxRequest + 511u);
  EXPECT_EQ(comm->Take(), Bytes(GetHttpProbeAnswer()));
  EXPECT_TRUE(comm->disconnected);
}

TEST_F(ProtoHeaderTest, StateNames) {
  EXPECT_STREQ(proto()->GetStateName(), "WAITFIRSTHEADER");
  for (int state : {int{CProto::WAITSSLHEADER}, int{CProto::SSLHANDSHAKE}, 99}) {
    proto()->SetState(state);
    EXPECT_STREQ(proto()->GetStateName(), "UNKNOWN");
  }
}

TEST_F(ProtoHeaderTest, SpoolFileOfCommandOne) {
  char dir[] = "/tmp/qvspoolXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SpoolCommands commands;
  env.commands = &commands;
  env.tempDirectory = dir;
  Connect();
  const Bytes zip = "PK\x03\x04 pretend archive";
  comm->Feed(Header(1, 1, "3", 0, static_cast<DWORD>(zip.size())));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::GETFILE);
  comm->Feed(zip.substr(0, 5));
  comm->Feed(zip.substr(5));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::GOTFILE);
  proto()->OnConnClose();
  ASSERT_EQ(commands.printed.size(), 1u);
  EXPECT_EQ(commands.contents[0], zip);
  comm.reset();
  EXPECT_NE(access(commands.printed[0].c_str(), F_OK), 0);

  // More bytes than announced, in the last piece or behind the whole file: the connection ends,
  // nothing is printed and the file is deleted.
  for (const std::vector<Bytes>& pieces : {std::vector<Bytes>{"12", "3456"}, std::vector<Bytes>{"1234", "5"}}) {
    commands.printed.clear();
    Connect();
    comm->Feed(Header(1, 2, "3", 4));
    EXPECT_EQ(comm->Take(), Ack({1}));
    comm->Feed(pieces[0]);
    comm->Feed(pieces[1]);
    EXPECT_EQ(comm->Take(), pieces[0].size() == 4 ? Ack({1, 0}) : Ack({0}));
    EXPECT_EQ(proto()->GetState(), CProto::CMDERR);
    EXPECT_TRUE(commands.printed.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    comm.reset();
  }
  rmdir(dir);
}

// No spool file can be made (the temporary directory is gone): the command is refused and the
// user is told with string 34.
TEST_F(ProtoHeaderTest, SpoolFileThatCannotBeMadeIsReported) {
  SpoolCommands commands;
  std::vector<std::pair<std::string, UINT>> boxes;
  env.commands = &commands;
  env.tempDirectory = "/nonexistent-qv-temp/";
  env.showMessage = [&boxes](const std::string& text, UINT type) { boxes.emplace_back(text, type); };
  Connect();
  comm->Feed(Header(1, 1, "3", 0, 20));
  EXPECT_NE(comm->Take(), Ack({1}));
  EXPECT_NE(proto()->GetState(), CProto::GETFILE);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Cannot open temp file");
  EXPECT_EQ(boxes[0].second, 0u);  // OK alone, no icon
  proto()->OnConnClose();
  EXPECT_TRUE(commands.printed.empty());
  comm.reset();
}

// A spool file of a job broken off that the engine cannot delete goes to the keeper of left-over
// files.
TEST_F(ProtoHeaderTest, UndeletableSpoolFileIsHandedOn) {
  char dir[] = "/tmp/qvspoolXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  SpoolCommands commands;
  std::vector<std::string> kept;
  env.commands = &commands;
  env.tempDirectory = dir;
  env.keepTempFile = [&kept](const std::string& path) { kept.push_back(path); };
  Connect();
  const Bytes zip = "PK\x03\x04 pretend archive";
  comm->Feed(Header(1, 1, "3", 0, static_cast<DWORD>(zip.size())));
  comm->Feed(zip.substr(0, 5));
  proto()->OnConnClose();
  EXPECT_TRUE(commands.printed.empty());
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  const std::string spool = files[0];
  // A directory in the file's place cannot be unlinked.
  ASSERT_EQ(unlink(spool.c_str()), 0);
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  comm.reset();
  EXPECT_EQ(kept, std::vector<std::string>{spool});

  // A file that could be deleted is not handed on.
  kept.clear();
  rmdir(spool.c_str());
  Connect();
  comm->Feed(Header(1, 1, "3", 0, static_cast<DWORD>(zip.size())));
  comm->Feed(zip.substr(0, 5));
  proto()->OnConnClose();
  comm.reset();
  EXPECT_TRUE(kept.empty());
  rmdir(dir);
}
