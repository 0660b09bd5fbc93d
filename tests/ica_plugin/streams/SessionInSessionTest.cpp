#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ica_plugin/streams/ClientStreamVc.h"
#include "ica_plugin/streams/ClientStreamVd.h"
#include "ica_plugin/streams/ResponderPacket.h"
#include "support/IcaPluginTestSupport.h"

namespace {

using namespace Quorvane::VirtualChannel;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// A session-information request for `informationClass` with `id`, short form.
std::string Request(int id, int informationClass, int kindAndVersion = 0x10, int command = 1) {
  return Bytes({8, 0, kindAndVersion, id, command, 0, 8, informationClass});
}

class SessionInSessionTest : public qvtest::IcaPluginTest {
 protected:
  void SetUp() override {
    IcaPluginTest::SetUp();
    setenv("QV_FAKE_CHANNEL_LOG", (dir / "channel.txt").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_FAKE_CHANNEL_LOG");
    unsetenv("QV_FAKE_INFO_SIZE");
    IcaPluginTest::TearDown();
  }
  // A folder with the fake channel library variants under the names given.
  std::string Folder(const std::vector<std::pair<std::string, std::string>>& libraries) {
    const auto folder = dir / ("outer-" + std::to_string(++m_folders));
    std::filesystem::create_directories(folder);
    for (const auto& [variant, name] : libraries)
      std::filesystem::copy_file(Bin() + "icafakes/" + variant + "/libFakeChannel.so", folder / name);
    return folder.string();
  }
  std::string ChannelCalls() { return ReadRaw(dir / "channel.txt"); }
  // Writes `request` and reads all that is queued.
  static std::string Exchange(CClientStreamVd& stream, ConnectionHandle handle, const std::string& request) {
    EXPECT_EQ(stream.Write(handle, reinterpret_cast<const std::uint8_t*>(request.data()),
                           static_cast<DWORD>(request.size()), 0),
              0u);
    std::string replies;
    std::uint8_t buffer[7];  // small: replies are read across reads
    for (DWORD n = 1; n != 0;) {
      EXPECT_EQ(stream.Read(handle, buffer, sizeof buffer, &n, 100), 0u);
      replies.append(reinterpret_cast<char*>(buffer), n);
    }
    return replies;
  }

 private:
  int m_folders = 0;
};

// The responder: class 16 answered with the outer session's protocol type as the library gave it
// (2 or 4 bytes); malformed requests answered with error packets carrying their header; split,
// double and long-form requests; a request that declares an impossible length is dropped.
TEST_F(SessionInSessionTest, ResponderTable) {
  const std::string classReply2 =
      Bytes({17, 0, 0x11, 7, 1, 0, 8, 0, 0x12, 0, 0, 0, 0, 29, 2, 1, 0});
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string expected;  // after the last write
  };
  const std::string header2 = Bytes({8, 0, 0x20, 9, 1, 0});
  const Case cases[] = {
      {"class 16", {Request(7, 16)}, classReply2},
      {"split", {Request(7, 16).substr(0, 3), Request(7, 16).substr(3)}, classReply2},
      {"two in one", {Request(7, 16) + Request(7, 16)}, classReply2 + classReply2},
      {"version 2", {Request(9, 16, 0x20)},
       Bytes({19, 0, 0x14, 9, 0xFF, 0xFF, 13, 6}) + header2 + Bytes({10, 2, 0, 0, 0})},
      {"not a request", {Request(3, 16, 0x11)},
       Bytes({19, 0, 0x14, 3, 0xFF, 0xFF, 13, 6, 8, 0, 0x11, 3, 1, 0, 10, 4, 0, 0, 0})},
      {"unknown command", {Request(4, 16, 0x10, 2)},
       Bytes({19, 0, 0x14, 4, 0xFF, 0xFF, 13, 6, 8, 0, 0x10, 4, 2, 0, 10, 1, 0, 0, 0})},
      {"no class", {Bytes({7, 0, 0x10, 5, 1, 0, 8})},
       Bytes({19, 0, 0x14, 5, 0xFF, 0xFF, 13, 6, 7, 0, 0x10, 5, 1, 0, 10, 5, 0, 0, 0})},
      {"long form", {Bytes({0xFF, 0xFF, 12, 0, 0, 0, 0x10, 7, 1, 0, 8, 16})}, classReply2},
      {"length below its header, then a good one", {Bytes({3, 0, 0x10, 1}), Request(7, 16)}, classReply2},
      {"length above 1 MiB, then a good one", {Bytes({0xFF, 0xFF, 0, 0, 0x20, 0, 0x10, 1}), Request(7, 16)},
       classReply2},
  };
  CClientStreamVd stream;
  ASSERT_EQ(stream.Init(Folder({{"channel", "libQVICAW32.so"}})), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    std::string replies;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      replies = Exchange(stream, handle, c.writes[i]);
      if (i + 1 < c.writes.size()) {
        EXPECT_EQ(replies, "") << "nothing before the request is whole";
      }
    }
    EXPECT_EQ(replies, c.expected);
    EXPECT_EQ(stream.Close(handle), 0u);
    EXPECT_EQ(stream.Close(handle), 87u) << "a connection goes once";
  }
}

// Class 16 in 4 bytes; a library without the query answers with result 2 and error 1; replies of
// 65517 bytes of information keep the short form, of 65518 take the long form.
TEST_F(SessionInSessionTest, ReplyFormsAndFailures) {
  {
    CClientStreamVd stream;
    ASSERT_EQ(stream.Init(Folder({{"channel-4", "libQVICAW32.so"}})), 0u);
    ConnectionHandle handle = 0;
    ASSERT_EQ(stream.Open(&handle), 0u);
    EXPECT_EQ(Exchange(stream, handle, Request(7, 16)),
              Bytes({19, 0, 0x11, 7, 1, 0, 8, 0, 0x12, 0, 0, 0, 0, 29, 4, 1, 0, 0, 0}));
    for (const auto& [size, longForm] : {std::pair{65517, false}, std::pair{65518, true}}) {
      setenv("QV_FAKE_INFO_SIZE", std::to_string(size).c_str(), 1);
      const std::string reply = Exchange(stream, handle, Request(8, 5));
      const std::size_t params = 2 + 5 + 4 + static_cast<std::size_t>(size);
      ASSERT_EQ(reply.size(), params + (longForm ? 10 : 6));
      if (longForm) {
        const auto total = static_cast<std::uint32_t>(params + 10);
        EXPECT_EQ(reply.substr(0, 6), Bytes({0xFF, 0xFF, static_cast<int>(total & 0xFF), static_cast<int>(total >> 8 & 0xFF),
                                             static_cast<int>(total >> 16), 0}));
      } else {
        EXPECT_EQ(static_cast<std::uint8_t>(reply[0]) | static_cast<std::uint8_t>(reply[1]) << 8, params + 6);
      }
    }
  }
  CClientStreamVd stream;
  ASSERT_EQ(stream.Init(Folder({{"channel-no-query", "libQVICAW32.so"}})), 0u);
  ConnectionHandle handle = 0;
  ASSERT_EQ(stream.Open(&handle), 0u);
  EXPECT_EQ(Exchange(stream, handle, Request(7, 16)), Bytes({13, 0, 0x11, 7, 1, 0, 8, 2, 0x12, 1, 0, 0, 0}));
}

// Length prefixes of byte strings: one byte up to 254, 0xFF and u16 up to 65534, then 0xFF 0xFF
// 0xFF and u32.
TEST_F(SessionInSessionTest, LengthPrefixes) {
  for (const auto& [length, prefix] :
       {std::pair{254u, Bytes({254})}, std::pair{255u, Bytes({0xFF, 0xFF, 0})},
        std::pair{65534u, Bytes({0xFF, 0xFE, 0xFF})}, std::pair{65535u, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0})}}) {
    std::string params;
    Responder::AppendBytes(params, 3, std::string(length, 'x'));
    EXPECT_EQ(params.substr(0, 1 + prefix.size()), Bytes({29}) + prefix) << length;
    EXPECT_EQ(params.size(), 1 + prefix.size() + length);
  }
}

// Which library is taken: a wrong version (1638) or a failing trial open moves on to the next;
// none usable leaves the print stream answering 50 and the session stream failing with 2.
TEST_F(SessionInSessionTest, ChannelLibraryChoice) {
  {
    CClientStreamVc stream;
    ASSERT_EQ(stream.Init(Folder({{"channel-3002", "libQVICAW32.so"}, {"channel-open-fails", "libqvpcoipw32.so"},
                                  {"channel-3002", "libQVRDPW32.so"}})),
              0u);
    ConnectionHandle handle = 0;
    EXPECT_EQ(stream.Open(&handle), 0u) << "the RDP library (0x3002) is the one that opens";
    const std::uint8_t data[] = {'a', 'b', 'c'};
    EXPECT_EQ(stream.Write(handle, data, 3, 0), 0u);
    std::uint8_t buffer[16];
    DWORD read = 0;
    EXPECT_EQ(stream.Read(handle, buffer, sizeof buffer, &read, 2500), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "ack:abc");
    EXPECT_EQ(stream.Read(handle, buffer, sizeof buffer, &read, 100), 996u) << "nothing this time";
    EXPECT_EQ(stream.Close(handle), 0u);
    EXPECT_EQ(ChannelCalls(),
              "open REROZAR user\nclose\nopen REROZAR user\nwrite abc\nread timeout 2\nclose\n");
  }
  CClientStreamVc none;
  ASSERT_EQ(none.Init(Folder({{"channel-open-fails", "libQVICAW32.so"}})), 0u);
  ConnectionHandle handle = 0;
  EXPECT_EQ(none.Open(&handle), 50u);
  std::uint8_t buffer[4];
  DWORD read = 0;
  EXPECT_EQ(none.Read(handle, buffer, 4, &read, 0), 50u);
  CClientStreamVd session;
  EXPECT_EQ(session.Init(Folder({{"channel-3002", "libQVICAW32.so"}})), 2u);
  EXPECT_EQ(session.Open(&handle), 2u);

  for (const auto& [ms, seconds] : {std::pair{0u, -1}, std::pair{100u, 0}, std::pair{999u, 0}, std::pair{2500u, 2}})
    EXPECT_EQ(CClientStreamVc::TimeoutSeconds(ms), seconds) << ms;
}

}  // namespace
