#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/IcaPluginTestSupport.h"

namespace {

using Fault = icastandin::VirtualDriverHost::Procedure;

class VirtualDriverTest : public qvtest::IcaPluginTest {
 protected:
  // Loads the plug-in beside the full fake client library and opens it.
  void OpenWithFake(const std::string& variant = "full") {
    ASSERT_TRUE(LoadPlugin(variant));
    ASSERT_EQ(host.Open(), VD_STATUS_SUCCESS);
  }
  static std::string Message(char command, const std::string& payload = {}) { return command + payload; }
};

// The module record: 50 bytes exactly as laid down, and a buffer of 49 is refused with the size.
TEST_F(VirtualDriverTest, InfoRecordIsFiftyBytesAndRefusesSmallerBuffers) {
  host.SetChannelNumber("REROZAR", 3);
  host.SetMaximumWriteSize(1029);
  OpenWithFake();
  std::vector<std::uint8_t> record;
  std::uint16_t count = 0;
  EXPECT_EQ(host.Info(49, record, count), VD_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(record[0], 0xEE) << "nothing written into a buffer that is too small";

  ASSERT_EQ(host.Info(64, record, count), VD_STATUS_SUCCESS);
  EXPECT_EQ(count, 50);
  std::vector<std::uint8_t> golden(50, 0);
  golden[0] = 50;
  golden[3] = 3;  // virtual driver
  golden[4] = golden[5] = 1;
  std::memcpy(&golden[19], "ICA", 3);
  golden[36] = 1 << 3;  // channel 3 opened
  golden[48] = (1029 - 5) & 0xFF;
  golden[49] = (1029 - 5) >> 8;
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin(), record.begin() + 50), golden);
  EXPECT_EQ(record[50], 0xEE);
  EXPECT_EQ(host.Driver().channelMask, 1u << 3) << "the glue copies the open record's mask";
}

// The print channel's framing: open, data and close reach the client library; replies go to the
// server unchanged, one frame per poll; a message that is the data byte alone or an unknown byte
// changes nothing; without session-in-session only the print channel is opened.
TEST_F(VirtualDriverTest, FramingReachesTheClientAndRepliesComeBackUnchanged) {
  OpenWithFake();
  EXPECT_EQ(host.OpenedChannels(), std::vector<std::string>{"REROZAR"});
  EXPECT_FALSE(host.HookedChannel("DURODOZ"));
  EXPECT_EQ(host.Poll(), VD_STATUS_NO_DATA) << "no connection: slot 0 is not read";

  ASSERT_TRUE(host.Arrive("REROZAR", Message(1, "xy")));
  ASSERT_TRUE(host.Arrive("REROZAR", Message(3, "hello")));
  ASSERT_TRUE(host.Arrive("REROZAR", Message(3)));
  ASSERT_TRUE(host.Arrive("REROZAR", Message(9, "zz")));
  EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
  EXPECT_EQ(host.TakeOutput("REROZAR"), "echo:hello");
  EXPECT_EQ(host.Poll(), VD_STATUS_NO_DATA);
  ASSERT_TRUE(host.Arrive("REROZAR", Message(2)));
  EXPECT_EQ(host.FramingErrors(), 0);
  EXPECT_EQ(Calls(), "InitializeDLL 1\nOpenDLLEx 100\nSendDLLEx 100 5\nCloseDLLEx 100\n");
}

// Replies larger than a write go out in frames of the maximum data size, one per poll.
TEST_F(VirtualDriverTest, LongRepliesAreSplitIntoFramesOfTheMaximumDataSize) {
  host.SetMaximumWriteSize(15);
  OpenWithFake();
  host.Arrive("REROZAR", Message(1));
  host.Arrive("REROZAR", Message(3, "0123456789abcdef"));
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
    const std::string frame = host.TakeOutput("REROZAR");
    EXPECT_LE(frame.size(), 10u);
    sent += frame;
  }
  EXPECT_EQ(sent, "echo:0123456789abcdef");
  EXPECT_EQ(host.Poll(), VD_STATUS_NO_DATA);
}

// Arrivals above the receive buffer's first 10000 bytes, up to the largest a channel carries, and
// short ones after them reach the client whole, with nothing of an earlier, longer arrival.
TEST_F(VirtualDriverTest, ArrivalsOfEverySizeReachTheClientWhole) {
  OpenWithFake();
  host.Arrive("REROZAR", Message(1));
  std::string expected;
  for (const std::size_t size : {std::size_t{10001}, std::size_t{3}, std::size_t{65534}, std::size_t{9999},
                                 std::size_t{1}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ASSERT_TRUE(host.Arrive("REROZAR", Message(3, payload)));
    expected += "echo:" + payload;
  }
  std::string replies;
  while (host.Poll() == VD_STATUS_SUCCESS) replies += host.TakeOutput("REROZAR");
  EXPECT_EQ(replies.size(), expected.size());
  EXPECT_TRUE(replies == expected) << "the client got other bytes than the server sent";
  EXPECT_NE(Calls().find("SendDLLEx 100 10001\nSendDLLEx 100 3\nSendDLLEx 100 65534\nSendDLLEx 100 9999\n"
                         "SendDLLEx 100 1\n"),
            std::string::npos)
      << Calls();
}

// A full output buffer answers 30 and any other WD error is passed on; either way the bytes stay
// and go out first on the next poll, so no reply is lost.
TEST_F(VirtualDriverTest, PendingBytesGoFirstAfterAFullBufferOrAWdError) {
  struct Case {
    Fault procedure;
    int result;
    int expected;
  };
  for (const Case& c : {Case{Fault::Reserve, 1, VD_STATUS_NO_OUTPUT_ROOM}, Case{Fault::Header, 7, 7},
                        Case{Fault::Append, 8, 8}, Case{Fault::Write, 9, 9}}) {
    SCOPED_TRACE(c.result);
    OpenWithFake();
    host.Arrive("REROZAR", Message(1));
    host.Arrive("REROZAR", Message(3, "one"));
    host.InjectFault(c.procedure, c.result);
    EXPECT_EQ(host.Poll(), c.expected);
    EXPECT_EQ(host.TakeOutput("REROZAR"), "");
    host.Arrive("REROZAR", Message(3, "two"));
    EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
    EXPECT_EQ(host.TakeOutput("REROZAR"), "echo:one");
    EXPECT_EQ(host.Poll(), VD_STATUS_SUCCESS);
    EXPECT_EQ(host.TakeOutput("REROZAR"), "echo:two");
    host.Close();
    host.Unload();
  }
}

// What the WD gives or refuses when the channels open: a maximum write size of 5 or less leaves
// no room for data (1001), a channel number the mask cannot hold fails, and the WD's own errors
// are passed on.
TEST_F(VirtualDriverTest, OpenFailsOnUnusableChannels) {
  struct Case {
    std::uint16_t maxWrite;
    std::uint16_t channel;
    Fault fault;
    int faultResult;
    int expected;
  };
  const Case cases[] = {
      {0, 1, Fault::Reserve, 0, VD_STATUS_NO_MEMORY},  {1, 1, Fault::Reserve, 0, VD_STATUS_NO_MEMORY},
      {4, 1, Fault::Reserve, 0, VD_STATUS_NO_MEMORY},  {5, 1, Fault::Reserve, 0, VD_STATUS_NO_MEMORY},
      {6, 1, Fault::Reserve, 0, VD_STATUS_SUCCESS},    {2048, 31, Fault::Reserve, 0, VD_STATUS_SUCCESS},
      {2048, 32, Fault::Reserve, 0, VD_STATUS_BAD_ARGUMENT}, {2048, 40, Fault::Reserve, 0, VD_STATUS_BAD_ARGUMENT},
      {2048, 1, Fault::OpenChannel, 1056, 1056},       {2048, 1, Fault::WriteHook, 1057, 1057},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxWrite) + " " + std::to_string(c.channel) + " " + std::to_string(c.faultResult));
    host.SetMaximumWriteSize(c.maxWrite);
    host.SetChannelNumber("REROZAR", c.channel);
    ASSERT_TRUE(LoadPlugin("full"));
    if (c.faultResult != 0) host.InjectFault(c.fault, c.faultResult);
    EXPECT_EQ(host.Open(), c.expected);
    host.Close();
    host.Unload();
  }
}

// An open command while a connection is open closes that connection first; unloading the plug-in
// without closing it closes the connection and stops the library once.
TEST_F(VirtualDriverTest, ReopenClosesTheOldConnectionAndUnloadCleansUp) {
  OpenWithFake();
  host.Arrive("REROZAR", Message(1));
  host.Arrive("REROZAR", Message(1));
  host.Arrive("REROZAR", Message(3, "x"));
  host.Unload();
  EXPECT_EQ(Calls(), "InitializeDLL 1\nOpenDLLEx 100\nCloseDLLEx 100\nOpenDLLEx 101\nSendDLLEx 101 1\n"
                     "CloseDLLEx 101\nFinalizeDLL\n");
}

}  // namespace
