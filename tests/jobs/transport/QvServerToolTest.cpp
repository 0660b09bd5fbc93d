/*
 * Runs the qvserver command-line tool as a child process against an in-process CRecSocket listener
 * and checks its exit code, its combined output and what reached the test's print log. SetUp must
 * start the listener before any Run, because the tool connects to it at once. ToolCommands answers
 * the tool's queries and prints its spool jobs into the harness print log. Run pumps this thread's
 * loop so the listener serves the tool while the test waits for the process to end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "jobs/replies/PrinterListReply.h"
#include "jobs/protocol/Proto.h"
#include "jobs/transport/RecSocket.h"
#include "jobs/output/SpoolZip.h"
#include "platform/net/AsyncSocket.h"
#include "support/LoopTestSupport.h"
#include "support/ProcessTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/SocketCensusTestSupport.h"

using namespace prototest;
namespace fs = std::filesystem;

namespace {


// The client side for the tool: spool files printed into the test's print log, a printer list
// of two printers and a fixed revision.
struct ToolCommands : CProtoCommands {
  // Must be set before any spool job arrives; SetUp points it at the harness print log.
  PrintLog* log = nullptr;
  BOOL CanPrintSpoolFile() override { return TRUE; }
  void PrintSpoolFile(CProto& proto, const std::string& path, CSpoolSpace::Reservation) override {
    FakePrintOutput out(*log);
    // The spool archive at `path` is unpacked and printed under the connection's printer ID and
    // job id.
    PrintSpoolZip(out, proto.GetPrinterID(), path, proto.GetId());
  }
  void SendPrinterIdList(CProto& proto, BOOL wide) override {
    std::vector<PrinterListRecord> records{{"Laser", "PCL", "HP drv", 3, true},
                                           {"Farbe \xC3\xBC", "PS", "Generic", 7, true}};
    // Naming "Laser" as current makes the tool report "current 3", the id of that record; the same
    // list is built whether or not `wide` is set, so both list forms print alike.
    std::vector<BYTE> reply = BuildPrinterIdList(records, "Laser", wide);
    proto.SendAck(1);
    proto.SendToPeer(reply.data(), static_cast<UINT>(reply.size()));
    proto.SetState(CProto::GOTDATA);
  }
  // With `status` set, command 20 is answered with it as the spooler status.
  std::optional<std::uint32_t> status;
  void CMD_SendPrinterStatus(CProto& proto, int printerID) override {
    if (!status) return CProtoCommands::CMD_SendPrinterStatus(proto, printerID);
    // Fourteen zeroed bytes; bytes 4 to 7 carry the status little-endian, so 0x80000081 goes out
    // as 81 00 00 80.
    BYTE reply[14] = {};
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<BYTE>(*status >> (8 * i));
    // The tool prints this byte as "list status 0x2".
    reply[8] = 2;
    proto.SendAck(1);
    proto.SendToPeer(reply, sizeof reply);
  }
  void CMD_GetConfChangesNotification(CProto& proto) override {
    // Little-endian 77, which the tool prints as "revision 77".
    const BYTE reply[4] = {77, 0, 0, 0};
    proto.SendAck(1);
    proto.SendToPeer(reply, sizeof reply);
  }
};

class QvServerToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.port = looptest::FreeLoopbackPort();
    commands.log = &harness.print;
    harness.env.commands = &commands;
    harness.env.tempDirectory = fs::temp_directory_path().string() + "/";
    listener = std::make_unique<CRecSocket>(harness.env, "127.0.0.1");
    // ASSERT stops the test here, since every Run needs a listening port.
    ASSERT_EQ(listener->StartListener(host.port), 0);
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / ("qvserver-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The listener goes first so no connection is still served when the directory is removed.
    listener.reset();
    fs::remove_all(dir);
  }

  // Runs the tool while this thread's loop serves it; returns its exit code and output (both
  // streams).
  int Run(std::vector<std::string> args, std::string* output = nullptr) {
    const std::string tool = std::string(QV_BINARY_DIR) + "/bin/qvserver";
    const fs::path out = dir / "out.txt";
    // Every run gets the port and a timeout in front, so callers pass only the command and its
    // options.
    args.insert(args.begin(), {tool, "--port", std::to_string(host.port), "--timeout", "10000"});
    const pid_t pid = proctest::Spawn(args, out.string(), false, true);
    EXPECT_GT(pid, 0);
    int status = -1;
    // Polling with WNOHANG keeps the loop pumping; a blocking waitpid would stop the listener the
    // tool is talking to.
    EXPECT_TRUE(looptest::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
    // The close that ends a spool job reaches the client after the tool has gone.
    looptest::PumpUntil([&] {
      // Each check deletes finished connections, so the next run starts with none accepted on the
      // port.
      listener->CheckSockets();
      return sockettest::AcceptedOn(host.port).empty();
    }, 5000);
    if (output) {
      std::ifstream in(out);
      output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A tool killed by a signal, or one that was never reaped, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Bytes WriteJob(size_t size) {
    Bytes data(size, '\0');
    // Position-dependent bytes, so a lost, doubled or reordered packet changes the printed data;
    // for example i = 2 gives 262 ^ 0, stored as the char 6.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(dir / "job.bin", std::ios::binary) << data;
    return data;
  }

  ProtoHarness harness;
  clienttest::FakeClient& host = harness.client;
  ToolCommands commands;
  std::unique_ptr<CRecSocket> listener;
  fs::path dir;
};

}  // namespace

TEST_F(QvServerToolTest, RawJobsWithCommands13And7InPackets) {
  const Bytes job = WriteJob(300000);
  struct Case {
    const char* command;
    const char* packet;
  };
  // A packet size of 1000 splits the 300000-byte job into 300 packets, while 999999 is larger than
  // the whole job.
  for (Case c : {Case{"13", "65536"}, Case{"7", "1000"}, Case{"13", "999999"}}) {
    SCOPED_TRACE(std::string(c.command) + "/" + c.packet);
    // The log is cleared so that each case counts only its own opens and closes.
    harness.print = PrintLog{};
    EXPECT_EQ(Run({"--printer", "3", "--user", "anna", "--document", "report", "raw", (dir / "job.bin").string(),
                   "--command", c.command, "--packet", c.packet}),
              0);
    ASSERT_EQ(harness.print.opens.size(), 1u);
    EXPECT_EQ(harness.print.opens[0].printerID, 3);
    EXPECT_TRUE(harness.print.data == job);
    EXPECT_EQ(harness.print.closes, 1);
    // Only the command-13 case is checked for the user and document names.
    if (std::string(c.command) == "13") {
      EXPECT_EQ(harness.print.opens[0].user, "anna");
      EXPECT_EQ(harness.print.opens[0].document, "report");
    }
  }
}

TEST_F(QvServerToolTest, SpoolArchiveOfCommand1IsPrintedAtTheClose) {
  const Bytes job = WriteJob(50000);
  EXPECT_EQ(Run({"--printer", "7", "spool", (dir / "job.bin").string(), "--packet", "4000"}), 0);
  EXPECT_TRUE(harness.print.data == job);
  ASSERT_EQ(harness.print.opens.size(), 1u);
  EXPECT_EQ(harness.print.opens[0].printerID, 7);
}

TEST_F(QvServerToolTest, QueriesAndRefusals) {
  std::string out;
  EXPECT_EQ(Run({"list"}, &out), 0);
  EXPECT_EQ(out, "2 printers, current 3\n3\tPCL\tLaser\tHP drv\n7\tPS\tFarbe \xC3\xBC\tGeneric\n");
  EXPECT_EQ(Run({"list", "--wide"}, &out), 0);
  EXPECT_EQ(out, "2 printers, current 3\n3\tPCL\tLaser\tHP drv\n7\tPS\tFarbe \xC3\xBC\tGeneric\n");
  EXPECT_EQ(Run({"revision"}, &out), 0);
  EXPECT_EQ(out, "revision 77\n");
  EXPECT_EQ(Run({"packetsize"}, &out), 0);
  EXPECT_EQ(out, "packetsize 65536\n");
  // Status is not served by these commands: the refusal is a failure of the tool.
  EXPECT_EQ(Run({"status"}), 1);
  // A file that does not exist makes the tool fail with exit code 1.
  EXPECT_EQ(Run({"raw", (dir / "missing").string()}), 1);
  EXPECT_EQ(Run({"frobnicate"}), 2);
}

// What the tool prints is read without the protocol at hand: a refusal and the spooler status
// come with their meanings, and a command line it does not take names the fault (exit code 2).
TEST_F(QvServerToolTest, CodesComeWithTheirMeaningsAndUsageFaultsAreNamed) {
  std::string out;
  EXPECT_EQ(Run({"status"}, &out), 1);
  EXPECT_NE(out.find("answered with acknowledgement 3 (refused)"), std::string::npos) << out;
  // The two low bits are named paused and offline; the top bit has no name and is shown as other
  // bits.
  commands.status = 0x81u | 0x80000000u;
  EXPECT_EQ(Run({"status"}, &out), 0);
  EXPECT_EQ(out, "spooler status 0x80000081 (paused, offline, other bits 0x80000000), list status 0x2\n");
  commands.status = 0;
  EXPECT_EQ(Run({"status"}, &out), 0);
  EXPECT_EQ(out, "spooler status 0x0 (ready), list status 0x2\n");

  const struct {
    std::vector<std::string> args;
    const char* fault;
  } kFaults[] = {
      {{"--wdie", "list"}, "qvserver: unknown option --wdie\n"},
      {{"frobnicate"}, "qvserver: unknown command frobnicate\n"},
      {{"raw"}, "qvserver: raw takes one FILE\n"},
      {{"list", "--printer"}, "qvserver: --printer needs a value after it\n"},
      {{"gateway", "list"}, "qvserver: gateway needs --listen PORT\n"},
      {{"--wide"}, "qvserver: no command given\n"},
  };
  for (const auto& c : kFaults) {
    EXPECT_EQ(Run(c.args, &out), 2) << c.fault;
    // Only the first output line is compared, because the usage text follows it.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.fault);
    EXPECT_NE(out.find("usage: qvserver"), std::string::npos) << out;
  }

  // A port where nothing listens: the socket error is given with its meaning.
  const std::string tool = std::string(QV_BINARY_DIR) + "/bin/qvserver";
  const fs::path refused = dir / "refused.txt";
  // A freshly chosen free port that has no listener, so the connection is refused.
  const pid_t pid = proctest::Spawn({tool, "--port", std::to_string(looptest::FreeLoopbackPort()), "list"},
                                    refused.string(), false, true);
  int status = -1;
  // A blocking wait is enough here, since the tool never reaches the listener and nothing needs
  // pumping.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::ifstream in(refused);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("(error 10061: connection refused: nothing listens there)"), std::string::npos) << text;
}
