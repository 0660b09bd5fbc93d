#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "channel_library/exports/QVClnt.h"
#include "platform/system/Library.h"
#include "platform/text/TextConv.h"
#include "support/ChannelHostTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/RendererTestSupport.h"

namespace {

// The library's exports, bound from libQVClnt.so as a host binds them.
struct ClientLibrary {
  platform::Library library;
  PFN_InitializeDLL InitializeDLL;
  PFN_FinalizeDLL FinalizeDLL;
  PFN_OpenDLLEx OpenDLLEx;
  PFN_SendDLLEx SendDLLEx;
  PFN_ReceiveDLLEx ReceiveDLLEx;
  PFN_CloseDLLEx CloseDLLEx;
  PFN_OpenDLL OpenDLL;
  PFN_SendDLL SendDLL;
  PFN_ReceiveDLL ReceiveDLL;
  PFN_CloseDLL CloseDLL;
  PFN_GetVersionDLL GetVersionDLL;
  PFN_CleanDLL CleanDLL;
  PFN_FilterMsgDLL FilterMsgDLL;
  PFN_GetLastErrorDLL GetLastErrorDLL;
  PFN_QVCSetupW QVCSetupW;
  PFN_QVCSetup QVCSetup;

  static ClientLibrary& Get() {
    static ClientLibrary lib;
    return lib;
  }

 private:
  ClientLibrary() {
    EXPECT_TRUE(library.Open(qvtest::BinDir() + "libQVClnt.so")) << library.ErrorText();
    InitializeDLL = library.Function<PFN_InitializeDLL>("InitializeDLL");
    FinalizeDLL = library.Function<PFN_FinalizeDLL>("FinalizeDLL");
    OpenDLLEx = library.Function<PFN_OpenDLLEx>("OpenDLLEx");
    SendDLLEx = library.Function<PFN_SendDLLEx>("SendDLLEx");
    ReceiveDLLEx = library.Function<PFN_ReceiveDLLEx>("ReceiveDLLEx");
    CloseDLLEx = library.Function<PFN_CloseDLLEx>("CloseDLLEx");
    OpenDLL = library.Function<PFN_OpenDLL>("OpenDLL");
    SendDLL = library.Function<PFN_SendDLL>("SendDLL");
    ReceiveDLL = library.Function<PFN_ReceiveDLL>("ReceiveDLL");
    CloseDLL = library.Function<PFN_CloseDLL>("CloseDLL");
    GetVersionDLL = library.Function<PFN_GetVersionDLL>("GetVersionDLL");
    CleanDLL = library.Function<PFN_CleanDLL>("CleanDLL");
    FilterMsgDLL = library.Function<PFN_FilterMsgDLL>("FilterMsgDLL");
    GetLastErrorDLL = library.Function<PFN_GetLastErrorDLL>("GetLastErrorDLL");
    QVCSetupW = library.Function<PFN_QVCSetupW>("QVCSetupW");
    QVCSetup = library.Function<PFN_QVCSetup>("QVCSetup");
  }
};

class ChannelExportsTest : public qvtest::ChannelHostTest {
 protected:
  void TearDown() override {
    lib.FinalizeDLL();
    ChannelHostTest::TearDown();
  }
  // Reads replies of `id` until `wanted` bytes have come or `waitMs` have passed; a connection
  // whose open is not handled yet reads nothing.
  std::string Read(std::uintptr_t id, std::size_t wanted, unsigned size = 4096, int waitMs = 10000) {
    std::string got;
    std::string buffer(size, '\0');
    for (int waited = 0; waited < waitMs && got.size() < wanted; waited += 5) {
      unsigned received = 0;
      if (lib.ReceiveDLLEx(id, buffer.data(), size, &received)) got.append(buffer.data(), received);
      if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
  // Waits until the library thread has handled the close of `id` (its data is refused again).
  bool WaitClosed(std::uintptr_t id) {
    for (int i = 0; i < 2000; ++i) {
      if (!lib.SendDLLEx(id, "x", 1) && lib.GetLastErrorDLL() == 87) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Starts the library and, on a new connection, an EMF job for the current printer; its id, 0
  // when any of that failed.
  std::uintptr_t StartEmfJob() {
    std::uintptr_t id = 0;
    if (!lib.InitializeDLL(1) || !lib.OpenDLLEx(&id) || Read(id, 1) != std::string(1, '\0')) return 0;
    prototest::JobInfoFields fields;
    fields.flags = JOB_EMF;
    for (const std::string& piece : {prototest::Header(13, 2, "-1"), prototest::JobInfo(fields)}) {
      if (!lib.SendDLLEx(id, piece.data(), static_cast<unsigned>(piece.size())) || Read(id, 1) != "\x01") return 0;
    }
    return id;
  }

  ClientLibrary& lib = ClientLibrary::Get();
};

// Calls before the start and with wrong arguments: their results and error codes.
TEST_F(ChannelExportsTest, CallsBeforeTheStartFailWithTheirCodes) {
  std::uintptr_t id = 99;
  EXPECT_FALSE(lib.OpenDLLEx(&id));
  EXPECT_EQ(lib.GetLastErrorDLL(), 21u);
  EXPECT_EQ(id, 0u);
  struct Case {
    const char* what;
    int result;
    unsigned error;
  };
  unsigned received = 7;
  char buffer[8];
  const Case cases[] = {
      {"OpenDLLEx(null)", lib.OpenDLLEx(nullptr), 87},
      {"SendDLLEx id 0", lib.SendDLLEx(0, "x", 1), 87},
      {"SendDLLEx length 0", lib.SendDLLEx(1, "x", 0), 87},
      {"SendDLLEx null data", lib.SendDLLEx(1, nullptr, 1), 87},
      {"SendDLLEx not started", lib.SendDLLEx(1, "x", 1), 21},
      {"ReceiveDLLEx not started", lib.ReceiveDLLEx(1, buffer, sizeof buffer, &received), 87},
      {"CloseDLLEx id 0", lib.CloseDLLEx(0), 87},
      {"CloseDLLEx not started", lib.CloseDLLEx(1), 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0);
  }
  // The codes are the calling thread's: check them again one by one.
  EXPECT_FALSE(lib.SendDLLEx(0, "x", 1));
  EXPECT_EQ(lib.GetLastErrorDLL(), 87u);
  EXPECT_FALSE(lib.CloseDLLEx(1));
  EXPECT_EQ(lib.GetLastErrorDLL(), 21u);
  unsigned otherThreadError = 0;
  std::thread([&] { otherThreadError = lib.GetLastErrorDLL(); }).join();
  EXPECT_EQ(otherThreadError, 0u);

  EXPECT_FALSE(lib.FinalizeDLL());
  EXPECT_FALSE(lib.InitializeDLL(2));
  EXPECT_FALSE(lib.InitializeDLL(0));
  EXPECT_EQ(lib.SendDLL(1, "x"), -1);
  EXPECT_EQ(lib.ReceiveDLL(buffer, sizeof buffer, &received), -1);
  EXPECT_EQ(lib.OpenDLL(), -1);
  EXPECT_EQ(lib.CloseDLL(), 0);
  int version = 0;
  EXPECT_EQ(lib.GetVersionDLL(&version), 0);
  EXPECT_EQ(version, 65537);
  EXPECT_EQ(lib.GetVersionDLL(nullptr), -1);
  EXPECT_EQ(lib.CleanDLL(), 0);
  EXPECT_EQ(lib.FilterMsgDLL(), 0);
}

// Ids are handed out lowest first and come back once their close is handled; id 1 exists from
// the start, a later id only once its open is handled; each open queues the start byte 0x00.
TEST_F(ChannelExportsTest, ConnectionIdsAndTheirReplies) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.InitializeDLL(1));
  char buffer[64];
  unsigned received = 5;
  EXPECT_TRUE(lib.ReceiveDLLEx(1, buffer, sizeof buffer, &received));
  EXPECT_EQ(received, 0u);
  EXPECT_FALSE(lib.ReceiveDLLEx(2, buffer, sizeof buffer, &received));
  EXPECT_EQ(lib.GetLastErrorDLL(), 87u);

  std::uintptr_t ids[3] = {};
  for (std::uintptr_t& id : ids) ASSERT_TRUE(lib.OpenDLLEx(&id));
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 3u);
  EXPECT_EQ(lib.GetLastErrorDLL(), 0u);
  EXPECT_EQ(Read(2, 1), std::string(1, '\0'));
  received = 5;
  EXPECT_TRUE(lib.ReceiveDLLEx(2, buffer, sizeof buffer, &received));
  EXPECT_EQ(received, 0u);
  // A read of size 0 takes nothing.
  EXPECT_EQ(Read(3, 1, 0, 200), "");
  EXPECT_EQ(Read(3, 1), std::string(1, '\0'));

  // Data for an id that is not open is refused, not dropped behind a success.
  EXPECT_FALSE(lib.SendDLLEx(7, "x", 1));
  EXPECT_EQ(lib.GetLastErrorDLL(), 87u);

  ASSERT_TRUE(lib.CloseDLLEx(2));
  ASSERT_TRUE(WaitClosed(2));
  // The object stays: reading the closed id succeeds with nothing.
  EXPECT_TRUE(lib.ReceiveDLLEx(2, buffer, sizeof buffer, &received));
  EXPECT_EQ(received, 0u);
  std::uintptr_t reused = 0;
  ASSERT_TRUE(lib.OpenDLLEx(&reused));
  EXPECT_EQ(reused, 2u);
  EXPECT_EQ(Read(2, 1), std::string(1, '\0'));

  // A second start while the library runs is refused and leaves it running.
  EXPECT_FALSE(lib.InitializeDLL(1));
  std::uintptr_t next = 0;
  EXPECT_TRUE(lib.OpenDLLEx(&next));
  EXPECT_EQ(next, 4u);

  EXPECT_TRUE(lib.FinalizeDLL());
  EXPECT_FALSE(lib.ReceiveDLLEx(1, buffer, sizeof buffer, &received));
  EXPECT_EQ(lib.GetLastErrorDLL(), 87u);
  EXPECT_FALSE(lib.OpenDLLEx(&next));
  EXPECT_EQ(lib.GetLastErrorDLL(), 21u);
  EXPECT_FALSE(lib.FinalizeDLL());
}

// What the engine of a channel connection does differently from a TCP one: 'G' starts no HTTP
// request, and remote configuration (240, 241) is an unknown command.
TEST_F(ChannelExportsTest, ChannelEngineAnswers) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.InitializeDLL(1));
  struct Case {
    const char* printer;
    std::uint32_t command;
    std::uint32_t parameter;
    std::string reply;
  };
  const Case cases[] = {
      // Packet size: acknowledgement 1 and the value, also behind a printer text that starts with 'G'.
      {"GET", 8, 0, std::string("\x00\x01", 2)},
      // The configuration is not read or stored over a channel.
      {"-1", 240, 0, std::string("\x00\x03", 2)},
      {"-1", 241, 0, std::string("\x00\x03", 2)},
      // A reread is served without a peer to check: acknowledgement 1, then the line end alone
      // (parameter 1) or the list as it stands (parameter 2, no reload).
      {"-1", 242, 1, std::string("\x00\x01\x0A\x00", 4)},
      {"-1", 242, 2, std::string("\x00\x01", 2) + platform::Utf8ToUtf16LeBytes("FORMATVERSION=1\n", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " " << c.parameter);
    std::uintptr_t id = 0;
    ASSERT_TRUE(lib.OpenDLLEx(&id));
    const std::string header = qvtest::CommandHeader(c.printer, c.command, 0, c.parameter);
    ASSERT_TRUE(lib.SendDLLEx(id, header.data(), static_cast<unsigned>(header.size())));
    const std::string got = Read(id, c.reply.size() + (c.command == 8 ? 4 : 0));
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply);
    if (c.command == 242) Read(id, std::size_t{1} << 20, 4096, 300);  // the rest of the list
    if (c.command != 8) {
      // The connection takes no further command.
      ASSERT_TRUE(lib.SendDLLEx(id, header.data(), static_cast<unsigned>(header.size())));
      EXPECT_EQ(Read(id, 1, 4096, 200), "");
    }
    ASSERT_TRUE(lib.CloseDLLEx(id));
    ASSERT_TRUE(WaitClosed(id));
  }
}

// A printer-properties request (command 17) is answered by its request thread through the
// library's window: acknowledgement 1 and the printer's whole entry, whose first field is the
// length of the rest.
TEST_F(ChannelExportsTest, PropertyRequestIsAnsweredThroughTheWindow) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Props", std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/qvtest-color.ppd"));
  ASSERT_TRUE(cups->SetDefault("VC_Props"));
  ASSERT_TRUE(lib.InitializeDLL(1));
  std::uintptr_t id = 0;
  ASSERT_TRUE(lib.OpenDLLEx(&id));
  EXPECT_EQ(Read(id, 1), std::string(1, '\0'));
  const std::string header = qvtest::CommandHeader("-1", 17, 0, 0x3FE);
  ASSERT_TRUE(lib.SendDLLEx(id, header.data(), static_cast<unsigned>(header.size())));
  std::string reply = Read(id, 5, 4096, 30000);
  ASSERT_GE(reply.size(), 5u);
  EXPECT_EQ(reply[0], 1);
  std::uint32_t length = 0;
  std::memcpy(&length, reply.data() + 1, 4);
  EXPECT_GT(length, 32u);  // more than the empty entry
  const std::size_t whole = 1 + 4 + std::size_t{length};
  if (reply.size() < whole) reply += Read(id, whole - reply.size(), 65536, 10000);
  EXPECT_EQ(reply.size(), whole);
  EXPECT_EQ(Read(id, 1, 4096, 200), "");
}

// A start-up that fails (no print system answers) returns FALSE and refuses a further start
// until FinalizeDLL, which then succeeds; the next start works.
TEST_F(ChannelExportsTest, FailedStartUpAwaitsFinalize) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string scheduler = getenv("CUPS_SERVER") ? getenv("CUPS_SERVER") : "";
  setenv("CUPS_SERVER", (dir / "no-scheduler.sock").c_str(), 1);
  EXPECT_FALSE(lib.InitializeDLL(1));
  setenv("CUPS_SERVER", scheduler.c_str(), 1);
  EXPECT_FALSE(lib.InitializeDLL(1));
  std::uintptr_t id = 0;
  EXPECT_FALSE(lib.OpenDLLEx(&id));
  EXPECT_EQ(lib.GetLastErrorDLL(), 21u);
  EXPECT_TRUE(lib.FinalizeDLL());
  EXPECT_TRUE(lib.InitializeDLL(1));
  EXPECT_TRUE(lib.FinalizeDLL());
}

// The machine's "StartDelay" holds up the programs' start-up only: inside a host the start-up
// runs while the host's thread waits for InitializeDLL, which returns without that delay.
TEST_F(ChannelExportsTest, StartUpInsideTheHostDoesNotWaitForTheStartDelay) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("StartDelay", "REG_DWORD", "30");
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(lib.InitializeDLL(1));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  std::uintptr_t id = 0;
  EXPECT_TRUE(lib.OpenDLLEx(&id));
  EXPECT_EQ(Read(id, 1), std::string(1, '\0'));
  EXPECT_TRUE(lib.FinalizeDLL());
}

// The legacy calls keep one connection: a second OpenDLL replaces the first.
TEST_F(ChannelExportsTest, LegacyCallsKeepOneConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(lib.InitializeDLL(1));
  char buffer[8];
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(lib.OpenDLL(), 0);
    // The second open gets a new id, which reads only once its open is handled.
    std::string got;
    for (int i = 0; i < 2000 && got.empty(); ++i) {
      unsigned received = 0;
      if (lib.ReceiveDLL(buffer, sizeof buffer, &received) == 0) got.append(buffer, received);
      if (received == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, std::string(1, '\0'));
  }
  const std::string header = qvtest::CommandHeader("-1", 8, 0, 0);
  EXPECT_EQ(lib.SendDLL(static_cast<int>(header.size()), header.data()), 0);
  EXPECT_EQ(lib.CloseDLL(), 0);
  EXPECT_EQ(lib.SendDLL(static_cast<int>(header.size()), header.data()), -1);
}

// The settings entry returns with everything it started shut down again, so the library starts
// afterwards; while the library thread runs, it starts nothing and leaves the thread alone.
TEST_F(ChannelExportsTest, SettingsEntryLeavesNothingRunning) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char16_t* line : {u"", u"  ", u" Running ", u"something else"}) lib.QVCSetupW(nullptr, nullptr, line, 1);
  lib.QVCSetupW(nullptr, nullptr, nullptr, 1);
  for (const char* line : {"", "running", static_cast<const char*>(nullptr)}) lib.QVCSetup(nullptr, nullptr, line, 1);
  ASSERT_TRUE(lib.InitializeDLL(1));
  lib.QVCSetupW(nullptr, nullptr, u"", 1);
  std::uintptr_t id = 0;
  EXPECT_TRUE(lib.OpenDLLEx(&id));
  EXPECT_EQ(Read(id, 1), std::string(1, '\0'));
  EXPECT_TRUE(lib.FinalizeDLL());
}

// An EMF job through the asynchronous renderer stand-in, which the library finds beside itself:
// the stand-in posts its notifications through the poster of the job record into the library's
// window, so the last packet is answered once the job is written, and the data arrive whole.
TEST_F(ChannelExportsTest, EmfJobThroughTheAsynchronousRenderer) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  prototest::RendererDir output;
  setenv("QV_RENDERER_ASYNC", "1", 1);
  const std::uintptr_t id = StartEmfJob();
  ASSERT_NE(id, 0u);
  std::string page(3000, '\0');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i * 31);
  const std::string stream = "EMF01" + prototest::EmfRecord(2, prototest::DevMode("")) + page;
  const std::string packets[] = {prototest::Packet(1, stream.substr(0, 1000)), prototest::Packet(0, stream.substr(1000))};
  for (const std::string& packet : packets) {
    ASSERT_TRUE(lib.SendDLLEx(id, packet.data(), static_cast<unsigned>(packet.size())));
    EXPECT_EQ(Read(id, 1), std::string("\x01"));
  }
  const std::vector<QVEMFJOB> jobs = output.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(output.Job(jobs[0], "data"), page);
  EXPECT_EQ(output.Job(jobs[0], "info").substr(0, 9), "mode=0x1\n");
  EXPECT_TRUE(lib.CloseDLLEx(id));
  EXPECT_TRUE(lib.FinalizeDLL());
}

// The user ends a job in the viewer: the library's window hands the code to the connection that
// owns the job. Printing stopped (1) fails the packet and closes the job; a closed view (18) lets
// the connection go on until its close ends the job. The client never closes the view itself, and
// nothing is printed.
TEST_F(ChannelExportsTest, UserEndsTheJobInTheViewer) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const struct {
    const char* code;
    std::string answer;
    std::string callsBeforeClose;
  } cases[] = {
      {"1", std::string(1, '\0'), "open\nwrite 3001\nclose\n"},
      {"18", "\x01", "open\nwrite 3001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    prototest::RendererDir output;
    setenv("QV_RENDERER_ASYNC", "1", 1);
    setenv("QV_RENDERER_USER_STOP", c.code, 1);
    const std::uintptr_t id = StartEmfJob();
    ASSERT_NE(id, 0u);
    const std::string packet = prototest::Packet(
        1, "EMF01" + prototest::EmfRecord(2, prototest::DevMode("")) + std::string(1, '\0') + std::string(3000, 'p'));
    ASSERT_TRUE(lib.SendDLLEx(id, packet.data(), static_cast<unsigned>(packet.size())));
    EXPECT_EQ(Read(id, 1), c.answer);
    const std::vector<QVEMFJOB> jobs = output.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    const auto callsAre = [&](const std::string& calls) {
      for (int i = 0; i < 500 && output.Job(jobs[0], "calls") != calls; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return output.Job(jobs[0], "calls") == calls;
    };
    EXPECT_TRUE(callsAre(c.callsBeforeClose)) << output.Job(jobs[0], "calls");
    EXPECT_TRUE(lib.CloseDLLEx(id));
    EXPECT_TRUE(callsAre("open\nwrite 3001\nclose\n")) << output.Job(jobs[0], "calls");
    EXPECT_EQ(output.Job(jobs[0], "data"), "<missing>");
    EXPECT_TRUE(lib.FinalizeDLL());
    unsetenv("QV_RENDERER_USER_STOP");
  }
}

// A close right behind a job's last packet, while the job waits for the one document the print
// system may have open: the job prints whole once that document has ended, and what its engine
// answers then goes nowhere, not to the next connection of the same id.
TEST_F(ChannelExportsTest, CloseRightBehindTheLastPacketPrintsAndTheIdIsAnsweredAfresh) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Closed"));
  ASSERT_TRUE(cups->SetDefault("VC_Closed"));
  SetValue("MaxOpenDocuments", "REG_DWORD", "1");
  ASSERT_TRUE(lib.InitializeDLL(1));
  std::uintptr_t holder = 0, job = 0, other = 0;
  for (std::uintptr_t* id : {&holder, &job, &other}) {
    ASSERT_TRUE(lib.OpenDLLEx(id));
    EXPECT_EQ(Read(*id, 1), std::string(1, '\0'));
  }
  const auto send = [&](std::uintptr_t id, const std::string& bytes) {
    return lib.SendDLLEx(id, bytes.data(), static_cast<unsigned>(bytes.size()));
  };
  // The holder's job keeps the one document open.
  const std::string held = std::string(40000, 'h') + "H";
  ASSERT_TRUE(send(holder, prototest::Header(7, 2, "-1")));
  EXPECT_EQ(Read(holder, 1), "\x01");
  ASSERT_TRUE(send(holder, prototest::Packet(1, held.substr(0, 20000))));
  EXPECT_EQ(Read(holder, 1), "\x01");

  std::string data(60000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 ^ i >> 10);
  ASSERT_TRUE(send(job, prototest::Header(7, 2, "-1")));
  EXPECT_EQ(Read(job, 1), "\x01");
  ASSERT_TRUE(send(job, prototest::Packet(0, data)));
  EXPECT_EQ(Read(job, 1), "\x02") << "the packet waits for the document";
  ASSERT_TRUE(lib.CloseDLLEx(job));
  // The library thread takes the messages in order: once the other connection is answered, the
  // close has been handled and its id is free again.
  ASSERT_TRUE(send(other, qvtest::CommandHeader("-1", 8, 0, 0)));
  EXPECT_EQ(Read(other, 5).size(), 5u);
  std::uintptr_t reused = 0;
  ASSERT_TRUE(lib.OpenDLLEx(&reused));
  ASSERT_EQ(reused, job);
  EXPECT_EQ(Read(reused, 1), std::string(1, '\0'));

  ASSERT_TRUE(send(holder, prototest::Packet(0, held.substr(20000))));
  EXPECT_EQ(Read(holder, 1), "\x01");
  const std::vector<std::string> printed = Captured(cups->OutputDir(), "VC_Closed", 2);
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), held), 1);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), data), 1) << "the closed connection's job, whole";
  EXPECT_EQ(Read(reused, 1, 4096, 1000), "") << "the closed connection's answer";
}

// Fifty connections from four host threads, each with a raw job of its own: every job is printed
// once and byte for byte. Meanwhile another thread reads a connection that stays open and ids
// that were never opened, and goes on while FinalizeDLL runs: once it has returned, every read
// fails.
TEST_F(ChannelExportsTest, ConnectionsFromSeveralHostThreads) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Load"));
  ASSERT_TRUE(cups->SetDefault("VC_Load"));
  ASSERT_TRUE(lib.InitializeDLL(1));
  std::uintptr_t spare = 0;
  ASSERT_TRUE(lib.OpenDLLEx(&spare));
  EXPECT_EQ(Read(spare, 1), std::string(1, '\0'));
  std::atomic<bool> reading{true};
  std::atomic<bool> finalized{false};
  std::atomic<int> readsAfterFinalize{0};
  std::atomic<int> wrongReads{0};
  std::thread reader([&] {
    char buffer[16];
    while (reading) {
      const bool after = finalized;
      unsigned received = 0;
      // The spare connection has nothing more to read; the unopened ids are unknown.
      const bool spareRead = lib.ReceiveDLLEx(spare, buffer, sizeof buffer, &received);
      if (after && spareRead) ++readsAfterFinalize;
      if (spareRead && received != 0) ++wrongReads;
      for (std::uintptr_t id = 60; id < 70; ++id) {
        if (lib.ReceiveDLLEx(id, buffer, sizeof buffer, &received)) ++wrongReads;
      }
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 4;
  constexpr int kJobs = 50;
  std::set<std::string> sent;
  for (int n = 0; n < kJobs; ++n) {
    std::string data = "Q" + std::to_string(n) + ":" + std::string(2000 + n * 37, static_cast<char>('a' + n % 26));
    sent.insert(data);
  }
  std::vector<std::string> jobs(sent.begin(), sent.end());
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int n = t; n < kJobs; n += kThreads) {
        std::uintptr_t id = 0;
        if (!lib.OpenDLLEx(&id)) {
          ++failures;
          continue;
        }
        const std::string& data = jobs[static_cast<std::size_t>(n)];
        const std::string pieces[] = {prototest::Header(7, 2, "-1"), prototest::Packet(1, data.substr(0, 1000)),
                                      prototest::Packet(0, data.substr(1000))};
        std::string answers = Read(id, 1);
        for (const std::string& piece : pieces) {
          if (!lib.SendDLLEx(id, piece.data(), static_cast<unsigned>(piece.size()))) ++failures;
          answers += Read(id, 1);
        }
        if (answers != std::string("\x00\x01\x01\x01", 4)) ++failures;
        if (!lib.CloseDLLEx(id)) ++failures;
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> captured = Captured(cups->OutputDir(), "VC_Load", sent.size());
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_EQ(std::set<std::string>(captured.begin(), captured.end()), sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // no job comes twice
  EXPECT_EQ(Captured(cups->OutputDir(), "VC_Load", sent.size()).size(), sent.size());
  EXPECT_TRUE(lib.FinalizeDLL());
  finalized = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  reading = false;
  reader.join();
  EXPECT_EQ(readsAfterFinalize.load(), 0);
  EXPECT_EQ(wrongReads.load(), 0);
}

}  // namespace
