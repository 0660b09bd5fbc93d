// The service program configured over its listener (commands 240 to 242) by the settings tool's
// own client operations, and the settings program's /rr against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/core/RemoteSettingsClient.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/config/Configuration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "jobs/protocol/ProtoDefs.h"
#include "jobs/remoteconfig/PrinterChangeText.h"
#include "platform/system/ProcessNotifier.h"
#include "platform/text/TextConv.h"
#include "app/service/ServiceInstaller.h"
#include "printers/list/ConfigChangeNotifier.h"
#include "printers/list/PrinterListArchive.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/RemoteConfigTestSupport.h"
#include "support/SchedulerStandInTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::ReadWholeFile;
namespace fs = std::filesystem;

using Fetched = qvtest::FetchedConfiguration;

class RemoteConfigEndToEndTest : public qvtest::ServiceTest {
 protected:
  void Start() {
    SetValue("WatchPrinters", "REG_DWORD", "0");
    EnableDebugLog();
    ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  }

  // Command 240 with the settings tool's client.
  Fetched Fetch(unsigned toPort = 0) { return qvtest::FetchConfiguration(toPort ? toPort : port, DebugLog()); }

  static std::string Archive(Fetched& fetched) { return qvtest::ArchiveOf(fetched); }

  // Command 241 with `bytes`; the result, or -1 when none came.
  long long Put(const std::string& bytes) { return qvtest::PutConfiguration(port, bytes); }

  // Command 242 with `parameter`: the change text after the acknowledgement.
  std::string Reread(DWORD parameter) {
    CRemoteSettingsClient client("127.0.0.1", port, 10000);
    if (!client.Open(CMD_REREADPRINTERCONF, parameter) || client.GetAck() != ACK_OK) return "(refused)";
    std::string text;
    client.ReceiveUntil([&](std::string_view bytes, bool& whole) {
      text = platform::Utf16LeBytesToUtf8(bytes.data(), bytes.size(), false);
      whole = text == "\n" || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0);
      return true;
    });
    return text;
  }

  // The printers of command 14 by name, with their IDs.
  std::map<std::string, int> List() {
    const auto out = dir / "list.txt";
    fs::remove(out);
    std::map<std::string, int> printers;
    if (RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "list", "--wide"}, out) != 0)
      return printers;
    std::istringstream lines(ReadWholeFile(out));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id, cls, name;
      std::getline(fields, id, '\t');
      std::getline(fields, cls, '\t');
      std::getline(fields, name, '\t');
      printers[name] = std::stoi(id);
    }
    return printers;
  }

  unsigned Bandwidth() {
    fs::remove(QueryOutput());
    if (Query("bandwidth") != 0) return 0;
    return static_cast<unsigned>(std::stoul(ReadWholeFile(QueryOutput()).substr(10)));
  }

  // The stored value `name`, or every value without a name, as the settings tool shows them.
  std::string StoredValue(const std::string& name) {
    const auto out = dir / "qvreg.txt";
    fs::remove(out);
    std::vector<std::string> args{qvtest::BinDir() + "qvreg", "query", "HKLM\\SOFTWARE\\Quorvane\\Client"};
    if (!name.empty()) args.insert(args.end(), {"/v", name});
    RunAndWait(args, out);
    return ReadWholeFile(out);
  }
  // The stored printer entries, one line each.
  std::string StoredPrinters() {
    std::istringstream lines(StoredValue(""));
    std::string printers;
    for (std::string line; std::getline(lines, line);)
      if (line.find("PName_") != std::string::npos || line.find("PType_") != std::string::npos) printers += line + "\n";
    return printers;
  }

  // A raw job of `bytes` for printer `id`: the bytes that reached `printer`, empty when nothing
  // did within 20 s.
  std::string PrintOn(int id, const std::string& bytes, qvtest::PrivateCups& cups, const std::string& printer) {
    const fs::path file = dir / ("job" + std::to_string(id));
    std::ofstream(file, std::ios::binary) << bytes;
    const int before = cups.LastJobId(printer);
    if (RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--printer", std::to_string(id),
                    "raw", file.string()},
                   QueryOutput()) != 0)
      return std::string();
    for (int i = 0; i < 400 && cups.LastJobId(printer) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int job = cups.LastJobId(printer);
    return job == before ? std::string() : cups.ReadCapture(printer, job).value_or(std::string());
  }
};

}  // namespace

TEST_F(RemoteConfigEndToEndTest, ReadingGivesThePrintersUnderTheirIDs) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  ASSERT_TRUE(cups->AddPrinter("RC_B"));
  Start();
  const auto listed = List();
  ASSERT_TRUE(listed.count("RC_A") && listed.count("RC_B")) << ReadWholeFile(dir / "list.txt");
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  EXPECT_EQ(fetched.config->m_nPort, static_cast<int>(port));
  ASSERT_NE(fetched.Printer("RC_A"), nullptr);
  ASSERT_NE(fetched.Printer("RC_B"), nullptr);
  EXPECT_EQ(fetched.Printer("RC_A")->m_nID, listed.at("RC_A"));
  EXPECT_EQ(fetched.Printer("RC_B")->m_nID, listed.at("RC_B"));
  EXPECT_EQ(fetched.bytes.substr(0, 20), std::string("\xFF\xFF\x08\x00\x0E\x00", 6) + "CConfiguration");
}

TEST_F(RemoteConfigEndToEndTest, AStoredConfigurationTakesEffectAndIsSaved) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  ASSERT_TRUE(cups->AddPrinter("RC_B"));
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  ASSERT_NE(fetched.Printer("RC_B"), nullptr);
  fetched.config->m_nBandwidth = 128000;
  fetched.Printer("RC_B")->m_bEnabled = FALSE;
  EXPECT_EQ(Put(Archive(fetched)), 1) << DebugLog();
  EXPECT_EQ(Bandwidth(), 128000u);
  EXPECT_NE(StoredValue("Bandwidth").find("0x1f400"), std::string::npos) << StoredValue("Bandwidth");
  const auto listed = List();
  EXPECT_EQ(listed.count("RC_B"), 0u) << ReadWholeFile(dir / "list.txt");
  EXPECT_EQ(listed.count("RC_A"), 1u);
}

TEST_F(RemoteConfigEndToEndTest, ANewPortIsListenedOnAfterTheResult) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  const unsigned newPort = looptest::FreeLoopbackPort();
  fetched.config->m_nPort = static_cast<int>(newPort);
  EXPECT_EQ(Put(Archive(fetched)), 1) << DebugLog();
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    const int fd = qvtest::ConnectLoopback(newPort, 1);
    moved = fd >= 0;
    if (fd >= 0) close(fd);
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(moved) << DebugLog();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", newPort);
  EXPECT_NE(StoredValue("Port").find(hex), std::string::npos) << StoredValue("Port");
}

// A new port the client cannot listen on is not taken, and the service says why: the system's
// error and its meaning for a port another program holds, the range for 65535, no Windows number.
TEST_F(RemoteConfigEndToEndTest, ANewPortThatCannotBeListenedOnIsNamedWithItsCause) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  Start();
  const unsigned busy = looptest::FreeLoopbackPort();
  looptest::PortHolder holder(busy);
  ASSERT_GE(holder.fd, 0);
  const std::string stays = " and stays on " + std::to_string(port) + ": ";
  const struct {
    unsigned newPort;
    std::vector<std::string> lines;
  } cases[] = {
      {busy,
       {"qvn32svc: Cannot listen on 127.0.0.1:" + std::to_string(busy) +
            ": error 98 (Address already in use); the listeners stay on port " + std::to_string(port),
        "cannot listen on the new port " + std::to_string(busy) + stays + "error 98 (Address already in use)"}},
      {65535,
       {"qvn32svc: Port 65535 is outside 1 to 65534: the listeners stay",
        "cannot listen on the new port 65535" + stays + "the port is outside 1 to 65534"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newPort);
    Fetched fetched = Fetch();
    ASSERT_NE(fetched.config, nullptr) << ReadWholeFile(log);
    fetched.config->m_nPort = static_cast<int>(c.newPort);
    EXPECT_EQ(Put(Archive(fetched)), 0) << ReadWholeFile(log);
    const std::string said = ReadWholeFile(log);
    for (const std::string& line : c.lines) EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
  const std::string said = ReadWholeFile(log);
  EXPECT_EQ(said.find("(error 10048)"), std::string::npos) << said;
  EXPECT_EQ(said.find("(error 87)"), std::string::npos) << said;
  // Still served where it was.
  EXPECT_EQ(Fetch().config->m_nPort, static_cast<int>(port));
}

// A stored configuration whose connection-service settings differ from the running ones: after
// the result the service connects to the gateway they name and logs in with their client ID and
// key.
TEST_F(RemoteConfigEndToEndTest, NewConnectionServiceSettingsConnectToTheGateway) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  const unsigned gatewayPort = looptest::FreeLoopbackPort();
  const auto gatewayOut = dir / "gateway.txt";
  const pid_t gateway = Spawn({qvtest::BinDir() + "qvserver", "--timeout", "30000", "gateway", "--listen",
                               std::to_string(gatewayPort), "--uid", "31", "--key", "0x5150", "--hold", "20"},
                              gatewayOut);
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  CQVConnInfo& conn = fetched.config->m_ConnInfo;
  conn.m_nConnMode = MODE_CONNSVC;
  conn.m_ConnSvc.m_strConnServer = "127.0.0.1";
  conn.m_ConnSvc.m_nConnPort = gatewayPort;
  conn.m_ConnSvc.m_nConnUID = 31;
  conn.m_ConnSvc.m_nConnAuthKey = 0x5150;
  EXPECT_EQ(Put(Archive(fetched)), 1) << DebugLog();
  std::string seen;
  for (int i = 0; i < 400 && seen.find("(accepted)") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ReadWholeFile(gatewayOut);
  }
  EXPECT_NE(seen.find("login 1f000000 50510000 (accepted)"), std::string::npos) << seen << DebugLog();
  // The listener goes on as before.
  EXPECT_EQ(Query("packetsize"), 0);
  kill(gateway, SIGKILL);
  waitpid(gateway, nullptr, 0);
}

TEST_F(RemoteConfigEndToEndTest, ATruncatedConfigurationChangesNothing) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  fetched.config->m_nBandwidth = 64000;
  const std::string whole = Archive(fetched);
  {
    CRemoteSettingsClient client("127.0.0.1", port, 10000);
    ASSERT_TRUE(client.Open(CMD_PUT_CONV));
    ASSERT_EQ(client.GetAck(), ACK_OK);
    ASSERT_TRUE(client.Send(whole.substr(0, whole.size() - 7)));
  }  // closed before the archive is whole
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Bandwidth(), 0u);
  EXPECT_EQ(List().count("RC_A"), 1u);
  EXPECT_EQ(StoredValue("Bandwidth").find("0xfa00"), std::string::npos);
}

TEST_F(RemoteConfigEndToEndTest, ASilentPeerDoesNotHoldUpAJobOnAnotherConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  const std::string whole = Archive(fetched);
  CRemoteSettingsClient silent("127.0.0.1", port, 10000);
  ASSERT_TRUE(silent.Open(CMD_PUT_CONV));
  ASSERT_TRUE(silent.Send(whole.substr(0, whole.size() / 2)));
  const fs::path job = dir / "job.prn";
  {
    std::ofstream out(job);
    out << "a job beside a silent settings tool\n";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "10000", "raw",
                        job.string()},
                       dir / "raw.txt"),
            0)
      << ReadWholeFile(dir / "raw.txt");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Bandwidth(), 0u);
}

// A configuration of 600 KB sent in the pieces the service reads (511 bytes) is read once, piece
// by piece, not read again whole for every piece; the service answers others meanwhile.
TEST_F(RemoteConfigEndToEndTest, ALargeConfigurationInSmallPiecesIsReadOnceWhileOthersAreAnswered) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  Start();
  Fetched fetched = Fetch();
  ASSERT_NE(fetched.config, nullptr);
  ASSERT_NE(fetched.Printer("RC_A"), nullptr);  // the printers come before the classes
  for (int i = 0; i < 3000; ++i)
    fetched.config->m_lstPrinterClasses.push_back("Class" + std::to_string(i) + std::string(90, 'c'));
  fetched.config->m_nBandwidth = 48000;
  const std::string archive = Archive(fetched);
  ASSERT_GT(archive.size(), 600000u);
  // Each reading of the archive's printers logs this once.
  const int readsBefore = CountLogLines(" printers from CArchive stream...");
  CRemoteSettingsClient client("127.0.0.1", port, 60000);
  ASSERT_TRUE(client.Open(CMD_PUT_CONV));
  ASSERT_EQ(client.GetAck(), ACK_OK);
  constexpr std::size_t kPiece = 511;
  const auto sendPieces = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += kPiece)
      if (!client.Send(std::string_view(archive).substr(at, std::min(kPiece, to - at)))) return false;
    return true;
  };
  const std::size_t half = archive.size() / 2;
  ASSERT_TRUE(sendPieces(0, half));
  // Half the archive is in: others are served, and nothing is applied yet.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Query("packetsize"), 0) << ReadWholeFile(QueryOutput());
  EXPECT_EQ(Bandwidth(), 0u);
  ASSERT_TRUE(sendPieces(half, archive.size()));
  std::string result;
  ASSERT_TRUE(client.Receive(4, result)) << DebugLog();
  EXPECT_EQ(GetLe32(reinterpret_cast<const BYTE*>(result.data())), 1u);
  EXPECT_EQ(Bandwidth(), 48000u);
  EXPECT_EQ(CountLogLines(" printers from CArchive stream...") - readsBefore, 1);
}

TEST_F(RemoteConfigEndToEndTest, RereadReportsWhatTheReloadChanged) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_Gone"));
  ASSERT_TRUE(cups->AddPrinter("RC_Stays"));
  Start();
  const auto before = List();
  ASSERT_TRUE(before.count("RC_Gone") && before.count("RC_Stays"));
  EXPECT_EQ(Reread(1), "\n");
  ASSERT_TRUE(cups->RemovePrinter("RC_Gone"));
  ASSERT_TRUE(cups->AddPrinter("RC_New"));
  const std::string unchanged = Reread(2);
  EXPECT_EQ(unchanged.rfind("FORMATVERSION=1\n", 0), 0u) << unchanged;
  EXPECT_NE(unchanged.find("old," + std::to_string(before.at("RC_Gone")) + ",RC_Gone\n"), std::string::npos) << unchanged;
  EXPECT_EQ(unchanged.find("RC_New"), std::string::npos) << unchanged;
  const std::string reloaded = Reread(0);
  const std::size_t del = reloaded.find("del," + std::to_string(before.at("RC_Gone")) + ",RC_Gone\n");
  const std::size_t old = reloaded.find("old," + std::to_string(before.at("RC_Stays")) + ",RC_Stays\n");
  const std::size_t added = reloaded.find("\nnew,");
  ASSERT_NE(del, std::string::npos) << reloaded;
  ASSERT_NE(old, std::string::npos) << reloaded;
  ASSERT_NE(added, std::string::npos) << reloaded;
  EXPECT_LT(del, old);
  EXPECT_LT(old, added);
  const std::string addedLine = reloaded.substr(added + 1, reloaded.find('\n', added + 1) - added - 1);
  EXPECT_EQ(addedLine.substr(addedLine.size() - 7), ",RC_New") << reloaded;
  EXPECT_EQ(reloaded.substr(reloaded.size() - 2), "\n\n");
  EXPECT_EQ(List().count("RC_New"), 1u);
}

// A reload while the scheduler is stopped keeps the printers under their IDs and changes nothing
// stored; once the scheduler is back, without a restart, jobs print on the printer of their ID and
// the list follows the print system again.
TEST_F(RemoteConfigEndToEndTest, RereadWhileTheSchedulerIsStoppedKeepsThePrintersAndTheirIds) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* name : {"RC_Ink", "RC_Laser", "RC_Off"}) ASSERT_TRUE(cups->AddPrinter(name));
  // Stored IDs that a list built afresh would not give (it numbers from 1 in the print system's
  // order), and a disabled printer with a class.
  SetValue("PName_7", "REG_SZ", "RC_Laser,1");
  SetValue("PName_3", "REG_SZ", "RC_Ink,1");
  SetValue("PName_5", "REG_SZ", "RC_Off,0");
  SetValue("PType_5", "REG_SZ", "PCL5,");
  // The printers are followed, as by default.
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const auto listed = List();
  ASSERT_EQ(listed.at("RC_Laser"), 7) << ReadWholeFile(dir / "list.txt");
  ASSERT_EQ(listed.at("RC_Ink"), 3);
  const std::string stored = StoredPrinters();
  ASSERT_NE(stored.find("RC_Off,0"), std::string::npos) << stored;

  ASSERT_TRUE(cups->Halt());
  const std::string reloaded = Reread(0);
  EXPECT_EQ(reloaded.rfind("FORMATVERSION=1\n", 0), 0u) << reloaded;
  for (const char* line : {"old,3,RC_Ink\n", "old,5,RC_Off\n", "old,7,RC_Laser\n"})
    EXPECT_NE(reloaded.find(line), std::string::npos) << line << " in:\n" << reloaded;
  EXPECT_EQ(List(), listed);
  EXPECT_EQ(StoredPrinters(), stored);
  EXPECT_NE(ReadWholeFile(log).find("Reloading printer list failed: the printers are kept as they were."),
            std::string::npos)
      << ReadWholeFile(log);
  // A server hears nothing of the failure; the settings tool, which asks to, hears it with the
  // scheduler and what happened, in a line of its own before the printers.
  EXPECT_EQ(reloaded.find("failed"), std::string::npos) << reloaded;
  const std::string told = Reread(REREAD_REPORT_FAILURE);
  EXPECT_EQ(told.rfind("FORMATVERSION=1\nfailed,", 0), 0u) << told;
  const std::optional<std::string> cause = ReloadFailureOf(told);
  ASSERT_TRUE(cause.has_value()) << told;
  EXPECT_NE(cause->find(cups->Socket()), std::string::npos) << *cause;
  EXPECT_NE(told.find("\nold,7,RC_Laser\n"), std::string::npos) << told;

  ASSERT_TRUE(cups->Resume());
  EXPECT_EQ(PrintOn(7, std::string(3000, 'L'), *cups, "RC_Laser"), std::string(3000, 'L')) << DebugLog();
  EXPECT_EQ(PrintOn(3, std::string(2000, 'I'), *cups, "RC_Ink"), std::string(2000, 'I')) << DebugLog();
  // The observers run on: a printer added now is listed (after their quiet period) beside the
  // others, which keep their IDs.
  ASSERT_TRUE(cups->AddPrinter("RC_After"));
  std::map<std::string, int> after;
  for (int i = 0; i < 100 && after.count("RC_After") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = List();
  }
  EXPECT_EQ(after.count("RC_After"), 1u) << DebugLog();
  EXPECT_EQ(after["RC_Laser"], 7);
  EXPECT_EQ(after["RC_Ink"], 3);
  EXPECT_NE(StoredPrinters().find("RC_Off,0"), std::string::npos) << StoredPrinters();
}

// The scheduler answers every request with an error (HTTP 200 and IPP status 0x0500, as while it
// restarts or is short of resources), which tells nothing of its printers: a reload, the observers
// (the default printer's among them), a start and /clearCache keep every printer under its ID and
// every stored entry. Once the scheduler is well again, jobs print on the printer of their ID, in
// the service that ran through the errors and in one started afterwards.
TEST_F(RemoteConfigEndToEndTest, ErrorAnswersOfTheSchedulerKeepThePrintersTheirIdsAndTheStore) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  for (const char* name : {"RE_Capture", "RE_Laser", "RE_Beta"}) ASSERT_TRUE(cups->AddPrinter(name));
  ASSERT_TRUE(cups->SetDefault("RE_Laser"));
  // IDs that a list built afresh would not give (it numbers from 1 in the print system's order),
  // and a disabled printer with a class.
  SetValue("PName_1", "REG_SZ", "RE_Capture,1");
  SetValue("PName_2", "REG_SZ", "RE_Laser,1");
  SetValue("PName_4", "REG_SZ", "RE_Beta,0");
  SetValue("PType_4", "REG_SZ", "PCL5,");
  qvtest::SchedulerStandIn standIn(cups->Socket(), "/tmp/qvsi-" + std::to_string(getpid()) + ".sock");
  ASSERT_TRUE(standIn.Listening());
  // The programs started here reach the scheduler through the stand-in.
  const std::string scheduler = getenv("CUPS_SERVER");
  setenv("CUPS_SERVER", standIn.Socket().c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { setenv("CUPS_SERVER", value.c_str(), 1); }
  } restore{scheduler};
  const auto revision = [&] {
    fs::remove(QueryOutput());
    return Query("revision") == 0 ? ReadWholeFile(QueryOutput()) : std::string("(no answer)");
  };

  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  const auto listed = List();
  // The disabled printer is not offered to servers; the reread below names its ID.
  const std::map<std::string, int> ids{{"RE_Capture", 1}, {"RE_Laser", 2}};
  for (const auto& [name, id] : ids) {
    ASSERT_EQ(listed.count(name) ? listed.at(name) : 0, id) << name << ":\n"
                                                            << ReadWholeFile(dir / "list.txt") << DebugLog();
  }
  const std::string stored = StoredPrinters();
  ASSERT_NE(stored.find("RE_Beta,0"), std::string::npos) << stored;
  const std::string before = revision();

  standIn.AnswerErrors();
  const std::string reloaded = Reread(0);
  for (const char* line : {"old,1,RE_Capture\n", "old,2,RE_Laser\n", "old,4,RE_Beta\n"})
    EXPECT_NE(reloaded.find(line), std::string::npos) << line << " in:\n" << reloaded;
  EXPECT_EQ(List(), listed);
  EXPECT_EQ(StoredPrinters(), stored);
  EXPECT_NE(DebugLog().find("answered with an error"), std::string::npos) << DebugLog();
  // Another client process saved its list: the service reads its configuration and its list
  // again; the errors leave the list as it was, and so its revision, for the servers and in the
  // store.
  const std::string storedRevision = StoredValue("PrinterRevision");
  ASSERT_NE(storedRevision.find("PrinterRevision"), std::string::npos) << storedRevision;
  platform::ProcessNotifier otherClient;
  ASSERT_TRUE(otherClient.Create(CConfigChangeNotifier::kClassName, [](UINT, WPARAM, LPARAM) {}))
      << otherClient.Error();
  const auto configChanged = [&] {
    const int reloads = CountLogLines("SetDefaultPrinter (DefaultPrinter=");
    EXPECT_EQ(otherClient.Broadcast(WM_CONFIG_CHANGED, kConfigChangedParam, 0), 1);
    for (int i = 0; i < 200 && CountLogLines("SetDefaultPrinter (DefaultPrinter=") == reloads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(CountLogLines("SetDefaultPrinter (DefaultPrinter="), reloads) << DebugLog();
  };
  configChanged();
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(StoredValue("PrinterRevision"), storedRevision);
  // The default printer's observer looks again when an option file changes: a default that
  // cannot be read is no change to none.
  const std::string options = std::string(getenv("CUPS_SERVERROOT")) + "/lpoptions";
  std::ofstream(options) << "Dest RE_Beta media=A4\n";
  for (int i = 0; i < 200 && CountLogLines("Reading the system default printer failed") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::remove(options.c_str());
  EXPECT_GT(CountLogLines("Reading the system default printer failed"), 0) << DebugLog();
  EXPECT_EQ(CountLogLines("DefaultPrinterChanged"), 0) << DebugLog();
  EXPECT_EQ(revision(), before);
  EXPECT_GT(standIn.ErrorAnswers(), 0);

  // Well again: the observers follow the print system as before, and nothing has moved.
  standIn.PassThrough();
  for (int i = 0; i < 200 && CountLogLines("Printer changes are followed again.") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(PrintOn(1, std::string(3000, 'C'), *cups, "RE_Capture"), std::string(3000, 'C')) << DebugLog();
  EXPECT_EQ(List(), listed);
  // Read again from a print system that answers, the list is what it was: the revision stays.
  configChanged();
  EXPECT_EQ(List(), listed);
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(StoredValue("PrinterRevision"), storedRevision);
  EXPECT_EQ(StopService(), 0);

  // A start and /clearCache against the errors end with their failure, and leave the store alone.
  standIn.AnswerErrors();
  fs::remove(log);
  const pid_t start = Spawn({qvtest::BinDir() + "qvn32svc"}, log);
  const int status = WaitForExit(start, 30000);
  ASSERT_NE(status, -1) << "still running: " << ReadWholeFile(log);
  EXPECT_EQ(WEXITSTATUS(status), EXIT_SVC_STARTUP) << ReadWholeFile(log);
  EXPECT_NE(ReadWholeFile(log).find("answered with an error"), std::string::npos) << ReadWholeFile(log);
  EXPECT_EQ(StoredPrinters(), stored);
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvn32svc", "/clearCache"}, dir / "clear.txt"), EXIT_SVC_CLEAR_CACHE)
      << ReadWholeFile(dir / "clear.txt");
  EXPECT_EQ(StoredPrinters(), stored);

  standIn.PassThrough();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  EXPECT_EQ(List(), listed);
  EXPECT_EQ(PrintOn(2, std::string(2000, 'L'), *cups, "RE_Laser"), std::string(2000, 'L')) << DebugLog();
}

// /rr needs no display: it is run here without one, and starts no toolkit that would look for
// one. What it prints is true: the cause of a failure once, as an error, and no question.
TEST_F(RemoteConfigEndToEndTest, TheSettingsProgramReloadsTheServicesPrinters) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  Start();
  const std::vector<std::string> noDisplay{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                           "-u", "QT_QPA_PLATFORM", qvtest::BinDir() + "qvn32svc"};
  const auto run = [&](std::vector<std::string> args, const char* output) {
    args.insert(args.begin(), noDisplay.begin(), noDisplay.end());
    return RunAndWait(args, dir / output);
  };
  ASSERT_EQ(List().count("RC_Config"), 0u);
  ASSERT_TRUE(cups->AddPrinter("RC_Config"));
  EXPECT_EQ(run({"/config", "/rr"}, "config.txt"), 0) << ReadWholeFile(dir / "config.txt");
  EXPECT_EQ(List().count("RC_Config"), 1u) << DebugLog();
  ASSERT_TRUE(cups->AddPrinter("RC_Gui"));
  EXPECT_EQ(run({"/GUI", "127.0.0.1", "/p", std::to_string(port), "/rr"}, "gui.txt"), 0)
      << ReadWholeFile(dir / "gui.txt");
  EXPECT_EQ(List().count("RC_Gui"), 1u) << DebugLog();
  for (const char* output : {"config.txt", "gui.txt"}) {
    EXPECT_EQ(ReadWholeFile(dir / output), "") << output;
  }
  // Nothing listens at the address: the reload is not sent, and the program says why.
  const std::string nobody = std::to_string(looptest::FreeLoopbackPort());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/GUI", "127.0.0.1", "/p", nobody, "/rr"}, {"/GUI", "127.0.0.1:" + nobody, "/rr"}}) {
    EXPECT_EQ(run(args, "none.txt"), 11);
    const std::string said = ReadWholeFile(dir / "none.txt");
    EXPECT_NE(said.find("qvn32svc: Cannot connect to the client at 127.0.0.1:" + nobody +
                        ": error 111 (Connection refused)\nqvn32svc: Could not refresh printer list.\n"),
              std::string::npos)
        << said;
    for (const char* untrue : {"10061", "Should the client continue", "warning:", "Qt platform plugin"})
      EXPECT_EQ(said.find(untrue), std::string::npos) << untrue << "\n" << said;
  }
}

// The revision the servers see stays while nothing they see changes: through /config /rr, which
// reads the service's configuration back and stores it (the service then reads it again), and
// through restarts. The print system's default printer changed while the service was stopped
// moves it once.
TEST_F(RemoteConfigEndToEndTest, TheRevisionStaysThroughRereadsAndRestartsAndFollowsADefaultChangedWhileStopped) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RV_First"));
  ASSERT_TRUE(cups->AddPrinter("RV_Second"));
  ASSERT_TRUE(cups->SetDefault("RV_First"));
  Start();
  const auto revision = [&] {
    unsigned long long number = 0;
    fs::remove(QueryOutput());
    return Query("revision") == 0 && std::sscanf(ReadWholeFile(QueryOutput()).c_str(), "revision %llu", &number) == 1
               ? static_cast<long long>(number)
               : -1;
  };
  const long long first = revision();
  ASSERT_GT(first, 0) << DebugLog();
  const std::string stored = StoredValue("PrinterRevision");
  ASSERT_NE(stored.find("PrinterRevision"), std::string::npos) << stored;
  const std::string takenUp = "The configuration saved by another client process is taken up.";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const int reloads = CountLogLines(takenUp);
    EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvn32svc", "/config", "/rr"}, dir / "config.txt"), 0)
        << ReadWholeFile(dir / "config.txt");
    // The service reads the stored list again, as /config saved it.
    for (int i = 0; i < 300 && CountLogLines(takenUp) == reloads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(CountLogLines(takenUp), reloads) << DebugLog();
    EXPECT_EQ(revision(), first);
    EXPECT_EQ(StoredValue("PrinterRevision"), stored);
  }
  ASSERT_EQ(StopService(), 0);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  EXPECT_EQ(revision(), first);

  ASSERT_EQ(StopService(), 0);
  ASSERT_TRUE(cups->SetDefault("RV_Second"));
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  EXPECT_EQ(revision(), first + 1) << DebugLog();
  ASSERT_EQ(StopService(), 0);
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  EXPECT_EQ(revision(), first + 1);
}

// The settings tool's main window reads the service's configuration, and stores it changed.
TEST_F(RemoteConfigEndToEndTest, TheSettingsToolsWindowReadsAndStoresTheConfiguration) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("RC_A"));
  Start();
  CConfiguration::SetSettingsGuiMode(TRUE);
  {
    CQvnclntAppImp tool;
    tool.m_strGuiAddress = "127.0.0.1";
    tool.m_bGuiMode = TRUE;
    tool.m_nRmtPort = static_cast<int>(port);
    CQuorWnd window(tool);
    tool.SetMainWindow(&window);
    ASSERT_TRUE(tool.InitDefault());
    ASSERT_TRUE(window.GetRemoteConfiguration(nullptr)) << DebugLog();
    CFullConfiguration* config = tool.GetConfiguration();
    EXPECT_EQ(config->m_nPort, static_cast<int>(port));
    EXPECT_FALSE(config->m_pModVer->m_strClientVersion.empty());
    // The service names the version of the print-ticket library beside it.
    EXPECT_EQ(config->m_pModVer->m_strPrintTicketVersion, QV_VERSION_STRING);
    config->m_nBandwidth = 96000;
    EXPECT_TRUE(window.StoreRemoteConfiguration()) << DebugLog();
    EXPECT_TRUE(window.ReloadPrinters());
    tool.SetMainWindow(nullptr);
  }
  CConfiguration::SetSettingsGuiMode(FALSE);
  EXPECT_EQ(Bandwidth(), 96000u);
  EXPECT_EQ(List().count("RC_A"), 1u);
}
