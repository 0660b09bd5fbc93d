#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/print/CupsSpooler.h"
#include "platform/print/HeldJobRecords.h"
#include "support/ChannelHostTestSupport.h"
#include "support/HeldJobTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/PropertyRequestTestSupport.h"
#include "support/RendererTestSupport.h"
#include "support/ServerEndTestSupport.h"

namespace {

class ChannelHostEndToEndTest : public qvtest::ChannelHostTest {};
class ChannelHostServerEndTest : public qvtest::ServerEndTest<qvtest::ChannelHostTest> {};
class ChannelHostHeldJobTest : public qvtest::HeldJobTest<qvtest::ChannelHostTest> {};

// The print server talks to the library through the host as to the service program: raw jobs of
// commands 13 and 7, a spool file printed once the server closes, the printer list and the
// status, with the connection calls (the host runs outside the build's program directory) and
// with the legacy calls.
TEST_F(ChannelHostEndToEndTest, ServerDrivesJobsAndQueriesThroughTheLibrary) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy calls" : "connection calls");
    const std::string printer = legacy ? "VC_Legacy" : "VC_Capture";
    ASSERT_TRUE(cups->AddPrinter(printer));
    ASSERT_TRUE(cups->SetDefault(printer));
    ASSERT_TRUE(StartHost(legacy ? std::vector<std::string>{"--legacy"} : std::vector<std::string>{}))
        << qvtest::ReadWholeFile(log);

    PrintJobsAndCompare(cups->OutputDir(), printer);

    for (const std::vector<std::string>& query : {std::vector<std::string>{"list"}, {"list", "--wide"}}) {
      ASSERT_EQ(Send(query), 0) << qvtest::ReadWholeFile(QueryOutput());
      EXPECT_NE(qvtest::ReadWholeFile(QueryOutput()).find("\t" + printer + "\t"), std::string::npos)
          << qvtest::ReadWholeFile(QueryOutput());
    }
    EXPECT_EQ(Send({"--printer", "-1", "status"}), 0) << qvtest::ReadWholeFile(QueryOutput());

    const int status = StopService();
    ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
    EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
  }
}

// Whole entries of PPD printers asked on many channel connections at once, with the property
// cache off so that every request reads its printer's PPD: each connection gets its printer's own
// entry, none is lost or crossed with another, and the host ends cleanly.
TEST_F(ChannelHostEndToEndTest, EntriesAskedOnManyConnectionsAtOnceAreEachTheirOwn) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const std::string ppds = std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/";
  ASSERT_TRUE(cups->AddPrinter("VC_Color", ppds + "qvtest-color.ppd"));
  ASSERT_TRUE(cups->AddPrinter("VC_Finishing", ppds + "qvtest-finishing.ppd"));
  SetValue("CachePrinterProperties", "REG_DWORD", "0");
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  ASSERT_EQ(Query("list"), 0) << qvtest::ReadWholeFile(QueryOutput());

  qvtest::ExpectEntriesAtOnceAsAlone(port, qvtest::ReadWholeFile(QueryOutput()), {"VC_Color", "VC_Finishing"});

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// An EMF job through a host outside the build's program directory, with the asynchronous renderer
// stand-in, which the library finds beside itself: its notifications reach the library's window
// although the host loaded the library privately, so the last packet is answered and the
// renderer's data arrive whole in the printer.
TEST_F(ChannelHostEndToEndTest, EmfJobThroughTheAsynchronousRenderer) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Emf"));
  ASSERT_TRUE(cups->SetDefault("VC_Emf"));
  setenv("QV_RENDERER_ASYNC", "1", 1);
  const bool started = StartHost();
  unsetenv("QV_RENDERER_ASYNC");
  ASSERT_TRUE(started) << qvtest::ReadWholeFile(log);

  std::string rendererData(1, '\0');
  for (std::size_t i = 0; i < 90000; ++i) rendererData += static_cast<char>((i * 31) ^ (i >> 7));
  const std::string stream = "EMF01" + prototest::EmfRecord(2, prototest::DevMode("")) + rendererData;
  prototest::JobInfoFields fields;
  fields.flags = JOB_EMF;
  fields.document = "Plan";
  const std::string pieces[] = {prototest::Header(13, 2, "-1"), prototest::JobInfo(fields),
                                prototest::Packet(1, stream.substr(0, 40000)),
                                prototest::Packet(0, stream.substr(40000))};
  const int fd = qvtest::ConnectLoopback(port, 20);
  ASSERT_GE(fd, 0);
  std::string answers = qvtest::ReceiveAtLeast(fd, 1);
  for (const std::string& piece : pieces) {
    send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    answers = qvtest::ReceiveAtLeast(fd, answers.size() + 1, answers);
  }
  close(fd);
  EXPECT_EQ(answers, std::string("\x00\x01\x01\x01\x01", 5)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(Captured(cups->OutputDir(), "VC_Emf", 1), std::vector<std::string>{rendererData});
}

// The server ends right behind a job's last packet: its close of the socket is the host's close
// of the channel connection, which reaches the library right behind the packet's data; inside TLS
// the session's close_notify comes first, or alone. The job prints, each time, and its line says
// so; a server that still reads gets the last packet's answer. Jobs that came whole right before
// the host was stopped (SIGTERM) print while it stops, and say so; a server that still waits for
// the last acknowledgement then gets it (1), plain and inside TLS.
TEST_F(ChannelHostServerEndTest, EndRightBehindTheLastPacketPrintsTheJobEveryTime) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_NO_FATAL_FAILURE(PrepareJobs(*cups, "VC_End"));
  EnableDebugLog();
  using qvtest::ServerEnding;
  const struct {
    const char* name;
    bool tls;
    ServerEnding ending;
  } cases[] = {
      {"plain, socket closed", false, ServerEnding::kClose},
      {"close_notify", true, ServerEnding::kNone},
      {"close_notify and socket closed", true, ServerEnding::kClose},
  };
  constexpr int kRounds = 3;
  const qvtest::Bytes data = qvtest::JobData(90000, 5);
  const std::vector<qvtest::Bytes> packets = qvtest::JobPackets(data, 30000);
  // The host's output keeps the lines of both runs.
  size_t jobs = 0;
  for (const bool legacy : {false, true}) {
    ASSERT_TRUE(StartHost(legacy ? std::vector<std::string>{"--legacy"} : std::vector<std::string>{}))
        << qvtest::ReadWholeFile(log);
    for (const auto& c : cases) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(std::string(legacy ? "legacy calls, " : "") + c.name + ", round " + std::to_string(round));
        EXPECT_EQ(qvtest::SendJobEndingBehindItsLastPacket(port, c.tls ? &certs : nullptr, packets, c.ending),
                  c.ending == ServerEnding::kClose ? 0 : 1);
      }
    }
    jobs += std::size(cases) * kRounds;
    qvtest::ExpectEveryJobPrinted(log, *cups, "VC_End", jobs, data);
    ASSERT_EQ(StopService(), 0) << qvtest::ReadWholeFile(log);
  }

  std::filesystem::resize_file(log, 0);
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  const qvtest::Bytes whole = qvtest::JobData(120000, 9);
  EXPECT_EQ(StopRightBehindWholeJobs(*cups, whole), 0) << qvtest::ReadWholeFile(log);
  qvtest::ExpectEveryJobPrinted(log, *cups, "VC_End", kWholeJobsAtTheStop, whole);
}

// A host that ends without FinalizeDLL: the library stops its thread as the host ends, after the
// job it took was printed, and the host exits normally.
TEST_F(ChannelHostEndToEndTest, HostEndingWithoutFinalizeExitsCleanly) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_NoFinalize"));
  ASSERT_TRUE(cups->SetDefault("VC_NoFinalize"));
  ASSERT_TRUE(StartHost({"--no-finalize"})) << qvtest::ReadWholeFile(log);
  const std::string job = WriteJob("raw", 5000, 4);
  EXPECT_EQ(Send({"raw", (dir / "raw").string()}), 0) << qvtest::ReadWholeFile(QueryOutput());
  EXPECT_EQ(Captured(cups->OutputDir(), "VC_NoFinalize", 1), std::vector<std::string>{job});
  const int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << qvtest::ReadWholeFile(log);
}

// An idle host waits for what the library signals instead of asking its connections again and
// again: over five idle seconds, with eight connections open, it takes less than a hundredth of
// one processor (asking every millisecond took three times that and more), and it still answers
// at once afterwards.
TEST_F(ChannelHostEndToEndTest, IdleHostTakesNoProcessorTime) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Idle"));
  ASSERT_TRUE(cups->SetDefault("VC_Idle"));
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(qvtest::ConnectLoopback(port, 10));
    ASSERT_GE(idle.back(), 0);
    EXPECT_EQ(qvtest::ReadByte(idle.back()), 0) << "the connection-start byte";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = qvtest::CpuTicks(service);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long busy = qvtest::CpuTicks(service) - before;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.01 * seconds) << busy << " ticks";
  EXPECT_EQ(Query("packetsize"), 0) << qvtest::ReadWholeFile(QueryOutput());
  for (const int fd : idle) close(fd);
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// Neither settings store can be opened (their directory cannot be made): the library shows
// "Error opening registry." (logged without a display) and does not start; the host learns it from
// InitializeDLL.
TEST_F(ChannelHostEndToEndTest, NoSettingsStoreRefusesTheStart) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  setenv("QV_REGISTRY_DIR", ("/proc/qv-no-store-" + std::to_string(getpid())).c_str(), 1);
  EXPECT_FALSE(StartHost()) << qvtest::ReadWholeFile(log);
  const std::string output = qvtest::ReadWholeFile(log);
  EXPECT_NE(output.find("Error opening registry."), std::string::npos) << output;
  EXPECT_NE(output.find("Neither settings store can be opened"), std::string::npos) << output;
  EXPECT_NE(output.find("InitializeDLL failed"), std::string::npos) << output;
}

// The settings entry through the launcher, in a process of its own: "running" in any case and
// with blanks around it reaches the window of the library that runs in the host, which opens its
// settings sheet once and brings it forward after that; other command lines reach nothing, and
// without a running library the launcher still returns. Whenever nothing was shown the launcher
// exits 3 with a message; an empty command line without a display returns at once that way.
TEST_F(ChannelHostEndToEndTest, SettingsEntryReachesTheRunningLibrary) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  const std::string request = "Settings sheet asked for (IDM_CONFIGURATION)";
  const auto launch = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {qvtest::BinDir() + "qvcsetup"});
    return RunAndWait(args, dir / "launcher.txt");
  };
  // Nothing runs that could show its settings: the launcher says so.
  EXPECT_EQ(launch({LibraryPath(), "running"}), 3);
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  int expected = 0;
  const struct {
    std::vector<std::string> args;
    bool reaches;
  } cases[] = {
      {{LibraryPath(), " Running "}, true},
      {{LibraryPath(), "RUNNING"}, true},
      {{"--ansi", LibraryPath(), "\trunning\t"}, true},
      {{LibraryPath(), "running", "now"}, false},
      {{LibraryPath(), "something else"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(launch(c.args), c.reaches ? 0 : 3) << qvtest::ReadWholeFile(dir / "launcher.txt");
    if (c.reaches) ++expected;
    for (int i = 0; i < 200 && CountLogLines(request) < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CountLogLines(request), expected) << DebugLog();
  }
  EXPECT_EQ(CountLogLines("Settings opened at page 0"), 1);
  EXPECT_EQ(launch({LibraryPath()}), 3) << qvtest::ReadWholeFile(dir / "launcher.txt");
  EXPECT_NE(qvtest::ReadWholeFile(dir / "launcher.txt").find("nothing was shown"), std::string::npos);
  EXPECT_EQ(CountLogLines("no display to show the settings on"), 1);
  EXPECT_EQ(Query("packetsize"), 0);
  const int status = StopService();
  ASSERT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(CountLogLines(request), expected);
}

// The launcher's own command line and what it cannot do, each named on its output with the exit
// status of its page: --help is no library, a library without the settings entry says so, and the
// entry's error codes come with their meaning.
TEST_F(ChannelHostEndToEndTest, LauncherNamesWhatItCannotDo) {
  const std::string other = qvtest::BinDir() + "libQVView.so";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--help"}, 0, "usage: qvcsetup [--ansi] LIBRARY [running]"},
      {{"-h"}, 0, "usage: qvcsetup [--ansi] LIBRARY [running]"},
      {{"--bogus", LibraryPath()}, 1, "qvcsetup: unknown option --bogus\nusage: qvcsetup"},
      {{other}, 2, "qvcsetup: " + other + " has no settings entry QVCSetupW: it is not the client library"},
      {{"--ansi", other}, 2, "qvcsetup: " + other + " has no settings entry QVCSetup: it is not the client library"},
      {{LibraryPath()}, 3, "nothing was shown: error 21 (not ready: no display to show the settings on"},
      {{LibraryPath(), "running"}, 3,
       "nothing was shown: error 1400 (no running client of this user took the request)"},
      {{LibraryPath(), "else"}, 3, "nothing was shown: error 87 (no settings request: the command line is neither"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{qvtest::BinDir() + "qvcsetup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const auto out = dir / "launcher.txt";
    EXPECT_EQ(RunAndWait(args, out), c.status) << qvtest::ReadWholeFile(out);
    const std::string said = qvtest::ReadWholeFile(out);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot load"), std::string::npos) << said;
  }
}

}  // namespace

// A host killed in the middle of a job leaves the job held; the library started again in a new host
// cancels it, with a line that names it and the run that left it.
TEST_F(ChannelHostHeldJobTest, KilledHostsHeldJobIsCancelledByTheNextHost) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter(qvtest::kHeldJobPrinter));
  ASSERT_TRUE(cups->SetDefault(qvtest::kHeldJobPrinter));
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  const pid_t killed = service;
  const int left = StartJobHalfway(*cups, port, "Minutes");
  ASSERT_GT(left, 0) << qvtest::ReadWholeFile(log);
  // The mark names the host's private record of the job: the library's run in the killed host.
  const std::optional<platform::HeldJobRecord> record =
      platform::HeldJobRecords((dir / "store" / "held-jobs").string(), "")
          .Find(qvtest::JobAttribute(left, platform::CupsSpooler::kJobMarkAttribute));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->program, "QVClnt");
  EXPECT_EQ(record->run.pid, static_cast<DWORD>(killed));
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  WaitForExit(killed);
  service = -1;
  EXPECT_EQ(cups->GetJob(left)->state, IPP_JSTATE_HELD);

  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  const std::vector<std::string> line = WaitForLine(
      R"(: Cancelled held CUPS job ([0-9]+) on Held_Capture left by an earlier run \(pid ([0-9]+)\))");
  ASSERT_FALSE(line.empty()) << output;
  EXPECT_EQ(line[1], std::to_string(left));
  EXPECT_EQ(line[2], std::to_string(killed));
  EXPECT_EQ(cups->WaitForJob(left), IPP_JSTATE_CANCELED);
  EXPECT_EQ(StopService(), 0);
}

// A job that the host's own stop cuts off in the middle is not printed, and its line says that the
// client stopped first, not that the connection ended.
TEST_F(ChannelHostHeldJobTest, AJobTheHostsStopCutsOffSaysTheClientStoppedFirst) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("VC_Stop"));
  ASSERT_TRUE(cups->SetDefault("VC_Stop"));
  ASSERT_TRUE(StartHost()) << qvtest::ReadWholeFile(log);
  const int job = StartJobHalfway(*cups, port, "Cut", "VC_Stop");
  ASSERT_GT(job, 0) << qvtest::ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
  const std::string said = qvtest::ReadWholeFile(log);
  EXPECT_NE(said.find(", CUPS job " + std::to_string(job) + ", 21 bytes: not printed: the client stopped first\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("the connection ended before the job's end"), std::string::npos) << said;
  EXPECT_EQ(cups->WaitForJob(job), IPP_JSTATE_CANCELED);
}
