#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/core/ClientTexts.h"
#include "app/core/QuorWnd.h"
#include "app/core/QvnclntAppImp.h"
#include "app/core/RemoteConfiguration.h"
#include "foundation/config/FullConfiguration.h"
#include "foundation/text/StringTable.h"
#include "jobs/protocol/ClientContext.h"
#include "platform/net/AsyncSocket.h"
#include "platform/print/CupsSpooler.h"
#include "platform/print/SchedulerDeadline.h"
#include "platform/store/Registry.h"
#include "platform/system/ProcessNotifier.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"
#include "printers/list/PrinterSettingIter.h"
#include "support/LoopTestSupport.h"
#include "support/PrinterStoreTestSupport.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/SocketCensusTestSupport.h"

namespace fs = std::filesystem;

namespace {

// A core on a private settings store, with the hidden window, without printers.
class AppCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings store stays connected to its first directory: one store for the program.
    static const fs::path store = [] {
      fs::path d = fs::temp_directory_path() / ("qvcore-store-" + std::to_string(getpid()));
      fs::create_directories(d);
      setenv("QV_REGISTRY_DIR", d.c_str(), 1);
      std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("qvcore-store-" + std::to_string(getpid()))); });
      return d;
    }();
    dir = store / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    port = looptest::FreeLoopbackPort();
    SetDword("Port", port);
    DeleteValue("BoundIPs");
  }
  void TearDown() override {
    core.reset();
    window.reset();
    fs::remove_all(dir);
  }

  // Waits until the core's reload thread has done what was queued on it so far (a configuration
  // read again after another process's save).
  void WaitForReloads() {
    std::promise<void> behind;
    ASSERT_TRUE(core->PrinterListReloads().Queue(
        [&behind](bool) -> std::function<void()> {
          behind.set_value();
          return nullptr;
        },
        [](std::function<void()>) {}));
    behind.get_future().wait();
  }

  void DeleteValue(const char* name) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_ALL_ACCESS, &key), 0);
    platform::RegDeleteValue(key, name);
    platform::RegCloseKey(key);
  }

  void SetValue(const char* name, DWORD type, const std::string& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, CLIENT_KEY_PATH, KEY_ALL_ACCESS, &key), 0);
    EXPECT_EQ(platform::RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())),
              0);
    platform::RegCloseKey(key);
  }
  void SetDword(const char* name, DWORD value) {
    SetValue(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
  }
  void SetMulti(const char* name, const std::string& joined) {
    std::string bytes;  // ASCII text as UTF-16LE, NULs included
    for (char c : joined) bytes += std::string{c, '\0'};
    SetValue(name, REG_MULTI_SZ, bytes);
  }

  // The core up to its listeners; its printers come from `spooler` (null: the print system's).
  void Start(platform::Spooler* spooler = nullptr) {
    core = std::make_unique<CQvnclntAppImp>(spooler);
    window = std::make_unique<CQuorWnd>(*core);
    core->SetMainWindow(window.get());
    ASSERT_TRUE(core->CreateConfiguration());
    ASSERT_TRUE(core->GetConfiguration()->Load());
    ASSERT_EQ(core->GetListenPort(), port);
  }

  // `peer` connected to the first listener, once the listener holds `count` connections.
  void ConnectPeer(platform::AsyncSocket& peer, std::size_t count) {
    peer.SetBlocking(5000);
    ASSERT_TRUE(peer.Connect("127.0.0.1", port));
    ASSERT_TRUE(looptest::PumpUntil([&] { return sockettest::AcceptedOn(port).size() == count; }));
  }

  fs::path dir;
  DWORD port = 0;
  std::unique_ptr<CQvnclntAppImp> core;
  std::unique_ptr<CQuorWnd> window;
};

}  // namespace

TEST_F(AppCoreTest, OneListenerPerBoundAddressPlusLoopback) {
  struct Case {
    std::string boundIPs;  // '\0'-joined; empty: not configured
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {""}},
      {std::string("127.0.0.2  ") + '\0' + "127.0.0.3" + '\0' + '\0', {"127.0.0.2", "127.0.0.3", "127.0.0.1"}},
  };
  for (const Case& c : cases) {
    if (!c.boundIPs.empty()) SetMulti("BoundIPs", c.boundIPs);
    Start();
    ASSERT_TRUE(core->StartListeners());
    ASSERT_EQ(core->GetListenerCount(), c.expected.size());
    // Each address answers; one outside them does only when a listener is bound to all.
    for (const std::string& address : c.expected) {
      platform::AsyncSocket peer;
      peer.SetBlocking(5000);
      EXPECT_TRUE(peer.Connect(address.empty() ? "127.0.0.1" : address, port)) << address;
    }
    platform::AsyncSocket outside;
    outside.SetBlocking(5000);
    EXPECT_EQ(outside.Connect("127.0.0.4", port) == TRUE, c.expected[0].empty());
    core->Shutdown();
    EXPECT_EQ(core->GetListenerCount(), 0u);
    core.reset();
    window.reset();
  }
}

// The failure names the port in the language module's text; the text is filled in, never used
// as a format, whatever else it carries.
TEST_F(AppCoreTest, PortInUseFailsTheStartWithTheLanguageModulesTextAsItStands) {
  platform::AsyncSocket occupant;
  ASSERT_TRUE(occupant.Create(port, ""));
  ASSERT_TRUE(occupant.Listen(1));
  auto texts = std::make_unique<CStringTable>();
  texts->Set(IDS_PORT_OCCUPIED, "Port %lu is taken %s%n%x%%");
  SetLanguageStrings(std::move(texts));
  Start();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(core->StartListeners());
  const std::string errors = testing::internal::GetCapturedStderr();
  SetLanguageStrings(nullptr);
  EXPECT_NE(errors.find("Port " + std::to_string(port) + " is taken %s%n%x%%"), std::string::npos) << errors;
}

// A core that goes without its shut-down (a start that failed after the renderer was loaded)
// unloads the renderer: a configuration read afterwards in the same process names no renderer and
// reads nothing of the unloaded module.
TEST_F(AppCoreTest, CoreGoneWithoutShutdownLeavesNoRendererInTheVersionRecord) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  core = std::make_unique<CQvnclntAppImp>(nullptr);
  ASSERT_TRUE(core->Init());
  ASSERT_FALSE(core->GetConfiguration()->m_pModVer->m_strViewerVersion.empty()) << "the renderer was not loaded";
  core.reset();
  CFullConfiguration config;
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.m_pModVer->m_strViewerVersion, "");
}

// Listening again (a new port from a remote configuration, or the settings) closes and binds at
// once, also on the same port with a connection from it still open: nothing waits on the loop
// thread that serves every connection.
TEST_F(AppCoreTest, ListenersRestartAtOnce) {
  Start();
  ASSERT_TRUE(core->StartListeners());
  platform::AsyncSocket server;
  ConnectPeer(server, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(core->RestartListeners(FALSE));
  // The old way paused a whole second here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  platform::AsyncSocket another;
  ConnectPeer(another, 2);
}

// The configuration's lock comes before the listener list's: a restart waiting for the
// configuration holds no listener lock, so a thread that holds the configuration and then walks
// the listeners goes on (in the other order the two waited for each other for ever).
TEST_F(AppCoreTest, TheConfigurationLockComesBeforeTheListenerLock) {
  Start();
  ASSERT_TRUE(core->StartListeners());
  std::atomic<bool> holding{false};
  std::atomic<std::size_t> counted{0};
  std::thread other([&] {
    std::lock_guard<std::recursive_mutex> config(core->ConfigLock());
    holding = true;
    // The restart gets the time to reach the locks; it waits for this thread either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    counted = core->GetListenerCount();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_TRUE(core->RestartListeners(FALSE));
  other.join();
  EXPECT_EQ(counted.load(), 1u);
}

// Timer 1's check of the connections reads what it needs of the configuration (port, idle time-out,
// the gateway's keep-alive) before it takes the listener lock. A thread that holds the
// configuration and then walks the listeners, again and again while the checks run, is never
// kept waiting by a check that holds the listeners and waits for that thread's configuration.
TEST_F(AppCoreTest, TheConnectionCheckTakesNoConfigurationUnderTheListenerLock) {
  Start();
  ASSERT_TRUE(core->StartListeners());
  // Connections make each check's walk under the listener lock longer.
  std::vector<platform::AsyncSocket> peers(8);
  for (std::size_t i = 0; i < peers.size(); ++i) ConnectPeer(peers[i], i + 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> waited{false};
  std::thread other([&] {
    for (int round = 0; !stop && !waited; ++round) {
      {
        std::future<std::size_t> walk;  // waited for once the configuration lock is released
        std::lock_guard<std::recursive_mutex> config(core->ConfigLock());
        walk = std::async(std::launch::async, [&] { return core->GetListenerCount(); });
        waited = walk.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
      }
      // Each round takes the configuration at another point of the checks.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 40 * 10));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until && !waited) core->CheckConnections();
  stop = true;
  other.join();
  EXPECT_FALSE(waited) << "a check held the listener lock while it waited for the configuration";
}

TEST_F(AppCoreTest, TimerOneDeletesFinishedConnections) {
  Start();
  ASSERT_TRUE(core->StartListeners());
  platform::AsyncSocket server;
  server.SetBlocking(5000);
  ASSERT_TRUE(server.Connect("127.0.0.1", port));
  char ack0 = 1;
  ASSERT_TRUE(looptest::PumpUntil([&] { return sockettest::AcceptedOn(port).size() == 1; }));
  ASSERT_TRUE(looptest::PumpUntil([&] { return server.Receive(&ack0, 1) == 1; }));
  EXPECT_EQ(ack0, 0);
  server.Close();
  // The peer's close marks the connection finished; the next tick of timer 1 (1 s) deletes it.
  ASSERT_TRUE(looptest::PumpUntil([&] { return sockettest::AcceptedOn(port).empty(); }, 4000));
}

TEST_F(AppCoreTest, TrashingLockHoldsOffChecksUntilTheLastUnlock) {
  Start();
  ASSERT_TRUE(core->StartListeners());
  platform::AsyncSocket server;
  ConnectPeer(server, 1);
  char ack0 = 1;
  ASSERT_TRUE(looptest::PumpUntil([&] { return server.Receive(&ack0, 1) == 1; }));
  server.Close();  // everything read: a close, not a reset
  ASSERT_TRUE(sockettest::PeerClosesTaken(port));
  core->SetTrashingLock(FALSE);
  core->SetTrashingLock(FALSE);
  core->CheckConnections();
  core->SetTrashingLock(TRUE);
  core->CheckConnections();
  EXPECT_EQ(sockettest::AcceptedOn(port).size(), 1u);
  core->SetTrashingLock(TRUE);
  core->SetTrashingLock(TRUE);  // below zero is caught
  core->CheckConnections();
  EXPECT_EQ(sockettest::AcceptedOn(port).size(), 0u);
}

TEST_F(AppCoreTest, IdleDeletesLeftOverFilesAndGivesUpAboveFifty) {
  Start();
  const fs::path files = dir / "spool";
  fs::create_directories(files);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(files / std::to_string(i)) << "x";
    core->AddTempFile((files / std::to_string(i)).string());
  }
  core->AddTempFile("");
  EXPECT_FALSE(core->OnIdle());
  EXPECT_TRUE(fs::is_empty(files));

  // Paths that cannot be deleted (directories): 50 stay listed and go once they can, 51 are
  // given up.
  for (std::size_t count : {50u, 51u}) {
    SCOPED_TRACE(count);
    for (std::size_t i = 0; i < count; ++i) {
      fs::create_directories(files / std::to_string(i));
      core->AddTempFile((files / std::to_string(i)).string());
    }
    core->OnIdle();
    fs::remove_all(files);
    fs::create_directories(files);
    for (std::size_t i = 0; i < count; ++i) std::ofstream(files / std::to_string(i)) << "x";
    core->OnIdle();
    EXPECT_EQ(fs::is_empty(files), count == 50);
    fs::remove_all(files);
    fs::create_directories(files);
  }
}

// A spool file a connection could not delete reaches the core's list and goes at the next idle pass.
TEST_F(AppCoreTest, EngineHandsLeftOverFilesToTheCore) {
  Start();
  const CClientContext& env = core->GetContext();
  ASSERT_TRUE(env.keepTempFile);
  const fs::path file = dir / "left-over";
  std::ofstream(file) << "x";
  env.keepTempFile(file.string());
  EXPECT_TRUE(fs::exists(file));
  core->OnIdle();
  EXPECT_FALSE(fs::exists(file));
}

TEST(AppFunctionsTest, AdministratorIsEffectiveUserZero) {
  EXPECT_EQ(IsCurrentUserAdmin(), geteuid() == 0 ? TRUE : FALSE);
}

TEST_F(AppCoreTest, PrinterListReadsTheLiveConfigurationAndTheProcessMode) {
  Start();
  core->m_bGuiMode = TRUE;  // the list is made but not built
  ASSERT_TRUE(core->CreatePrinterList());
  CPrinterList* list = core->GetPrinterList();
  ASSERT_NE(list, nullptr);
  const PrinterListParams params = list->GetParameters();
  EXPECT_EQ(params.PersistenceDisabled, 1) << "a remote settings GUI never writes the store";
  EXPECT_EQ(params.AddRemoveDetectionEnabled, 0);
  EXPECT_EQ(params.CachingEnabled, 0);

  // A change of the configuration in memory (a received configuration, the settings sheet) is
  // what the list goes by, not what the store still holds.
  {
    std::lock_guard<std::recursive_mutex> lock(core->ConfigLock());
    core->GetConfiguration()->m_bUseWDefault = 0;
    core->GetConfiguration()->m_strSelectedPrinter = "Chosen In Memory";
  }
  std::string name;
  EXPECT_TRUE(list->GetDefaultPrinterName(name));
  EXPECT_EQ(name, "Chosen In Memory");
}

TEST_F(AppCoreTest, EnableAllPrintersReachesTheListAndItsStore) {
  CFakeSpooler spooler;
  spooler.Add("Front");
  spooler.Add("Back");
  Start(&spooler);
  ASSERT_TRUE(core->CreatePrinterList());
  CPrinterList* list = core->GetPrinterList();
  ASSERT_NE(list, nullptr);
  auto enabledCount = [&] {
    int n = 0;
    CPrinterListLock lock(*list);
    for (const auto& [id, record] : lock.Printers()) n += record->m_bEnabled ? 1 : 0;
    return n;
  };
  const DWORD revision = list->GetSettingRevision();
  core->EnableAllPrinters(FALSE);
  EXPECT_EQ(enabledCount(), 0);
  core->EnableAllPrinters(TRUE);
  EXPECT_EQ(enabledCount(), 2);
  EXPECT_EQ(list->GetSettingRevision(), revision + 2);
  core.reset();
}

// Every way the printers are read again, while the print system does not answer: a server's
// reread (242) reports them as they were, this process's own reload (the tray's and the
// Assignment page's "Reload") fails, and another client process's save leaves them as well. The
// printers keep their IDs throughout, and a save afterwards (the sheet's OK) stores them as they
// were.
TEST_F(AppCoreTest, ReloadsWithoutThePrintSystemKeepThePrinters) {
  CFakeSpooler spooler;
  spooler.Add("Front");
  spooler.Add("Back");
  Start(&spooler);
  ASSERT_TRUE(core->CreatePrinterList());
  CPrinterList& list = *core->GetPrinterList();
  const auto listed = [&] {
    std::map<int, std::string> printers;
    CPrinterListLock lock(list);
    for (const auto& [id, record] : lock.Printers()) printers[id] = record->m_strName;
    return printers;
  };
  const auto stored = [] {
    std::map<int, std::string> entries;
    CPrinterSettingIter store;
    CPrinterInfo entry;
    if (store.Init())
      for (BOOL more = store.First(&entry); more; more = store.Next(&entry)) entries[entry.m_nID] = entry.m_strName;
    return entries;
  };
  const auto before = listed();
  ASSERT_EQ(before.size(), 2u);
  const auto storedBefore = stored();
  CRemoteConfiguration remote(*core);
  spooler.reachable = false;
  const struct {
    const char* what;
    std::function<void()> reload;
  } cases[] = {
      {"a server's reread (242)",
       [&] {
         const std::string bytes = remote.RereadPrinterConf(0, 1).text;
         const std::string text = platform::Utf16LeBytesToUtf8(bytes.data(), bytes.size(), false);
         for (const auto& [id, name] : before)
           EXPECT_NE(text.find("old," + std::to_string(id) + "," + name + "\n"), std::string::npos) << text;
         EXPECT_EQ(text.find("del,"), std::string::npos) << text;
       }},
      {"this process's own reload", [&] { EXPECT_FALSE(core->ReloadOwnPrinters()); }},
      {"another client process's save",
       [&] {
         core->ConfigChanged();
         WaitForReloads();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.reload();
    EXPECT_EQ(listed(), before);
    EXPECT_EQ(stored(), storedBefore);
  }
  EXPECT_TRUE(list.Save());
  EXPECT_EQ(stored(), storedBefore);
  spooler.reachable = true;
  EXPECT_TRUE(core->ReloadOwnPrinters());
  EXPECT_EQ(listed(), before);
  core.reset();
}

// "SendProperties" switched in the live configuration (by a received configuration or the
// sheet's OK) switches the printer list's property cache with it.
TEST_F(AppCoreTest, SendPropertiesSwitchesThePrinterListsCache) {
  SetDword("CachePrinterProperties", 1);
  SetDword("SendProperties", 1);
  CFakeSpooler spooler;
  spooler.Add("Front");
  Start(&spooler);
  ASSERT_TRUE(core->CreatePrinterList());
  CPrinterList* list = core->GetPrinterList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetParameters().CachingEnabled, 1);
  for (const BOOL send : {FALSE, TRUE, FALSE}) {
    SCOPED_TRACE(send);
    {
      std::lock_guard<std::recursive_mutex> lock(core->ConfigLock());
      core->GetConfiguration()->SetSendProperties(send);
    }
    EXPECT_EQ(list->GetParameters().CachingEnabled, send ? 1 : 0);
  }
  core.reset();
}

// The engine over the core's live configuration: the first byte, mobile mode and the queried values.
TEST_F(AppCoreTest, LiveConfigurationDrivesTheEngine) {
  Start();
  CFullConfiguration& config = *core->GetConfiguration();
  config.m_nPacketSize = 32768;
  config.m_nBandwidth = 64000;
  config.m_nBillingID = 12;
  struct Case {
    int connMode;
    BOOL mobileOpt;
    prototest::Bytes ack0;
    int printerId;
  };
  const Case cases[] = {
      {0, TRUE, prototest::Ack({0}), 3},  // MobileOpt counts only in connection-service mode
      {MODE_CONNSVC, FALSE, prototest::Ack({0}), 3},
      {MODE_CONNSVC, TRUE, prototest::Ack({0x80}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connMode * 2 + c.mobileOpt);
    config.m_ConnInfo.m_nConnMode = c.connMode;
    config.m_bMobileOpt = c.mobileOpt;
    config.UpdateClientFlags();
    prototest::ProtoHarness harness;
    harness.env.config = core.get();
    harness.Connect();
    EXPECT_EQ(harness.ack0, c.ack0);
    harness.comm->Feed(prototest::Header(7, 2, "3"));
    harness.comm->Feed(prototest::Packet(0, "x"));
    ASSERT_EQ(harness.print.opens.size(), 1u);
    EXPECT_EQ(harness.print.opens[0].printerID, c.printerId);
  }
  prototest::ProtoHarness harness;
  harness.env.config = core.get();
  for (auto [command, value] : {std::pair<DWORD, DWORD>{8, 32768}, {9, 64000}, {12, 12}}) {
    harness.Connect();
    harness.comm->Feed(prototest::Header(command));
    EXPECT_EQ(harness.comm->Take(), prototest::Ack({1}) + prototest::Le32(value)) << command;
  }
}

// Another client process's save reaches the core through its notifier: a client process reads
// the configuration from the store again, so an edit held only in memory is replaced; the remote
// settings GUI (/GUI) does nothing, and keeps what is being edited.
TEST_F(AppCoreTest, ConfigurationChangedElsewhereIsReadAgainExceptInTheSettingsGui) {
  const fs::path runtime = fs::temp_directory_path() / ("qvcore-rt-" + std::to_string(getpid()));
  setenv("QV_RUNTIME_DIR", runtime.c_str(), 1);
  SetValue("SelectedPrinter", REG_SZ, std::string("S\0t\0o\0r\0e\0d\0\0\0", 14));
  SetDword("UseWDefault", 0);
  struct Case {
    BOOL gui;
    const char* expected;
  };
  CFakeSpooler spooler;  // outlives every core below
  for (const Case c : {Case{FALSE, "Stored"}, Case{TRUE, "Edited"}}) {
    SCOPED_TRACE(c.gui);
    Start(&spooler);
    core->m_bGuiMode = c.gui;
    ASSERT_TRUE(core->CreatePrinterList());
    {
      std::lock_guard<std::recursive_mutex> lock(core->ConfigLock());
      core->GetConfiguration()->m_strSelectedPrinter = "Edited";
    }
    const pid_t child = fork();
    if (child == 0) {
      platform::ProcessNotifier sender;
      if (!sender.Create(CConfigChangeNotifier::kClassName, {})) _exit(100);
      _exit(sender.Broadcast(WM_CONFIG_CHANGED, kConfigChangedParam, 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 1);  // the core's notifier was reached
    const auto selected = [&] {
      std::lock_guard<std::recursive_mutex> lock(core->ConfigLock());
      return core->GetConfiguration()->m_strSelectedPrinter;
    };
    // Read again on the core's reload thread; the settings GUI is given a second to do nothing.
    looptest::PumpUntil([&] { return selected() == c.expected && !c.gui; }, c.gui ? 1000 : 20000);
    EXPECT_EQ(selected(), c.expected);
    core.reset();
    window.reset();
  }
  unsetenv("QV_RUNTIME_DIR");
  fs::remove_all(runtime);
}

// Work that asks the print system while it changes the configuration or the printer list asks it
// before it takes their locks: with the scheduler stopped, the configuration's and the list's
// other readers (every connection, the status and property replies) are answered at once while
// the work waits for the scheduler's deadline.
TEST_F(AppCoreTest, WorkThatAsksTheStoppedPrintSystemHoldsNoLockMeanwhile) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Lk_First"));
  ASSERT_TRUE(cups->AddPrinter("Lk_Second"));
  ASSERT_TRUE(cups->SetDefault("Lk_First"));
  // The cache asks for the current printer; the client starts on a chosen one.
  SetDword("CachePrinterProperties", 1);
  SetDword("UseWDefault", 0);
  SetValue("SelectedPrinter", REG_SZ, std::string("L\0k\0_\0S\0e\0c\0o\0n\0d\0\0\0", 20));
  // The other tests of the program share the store.
  const std::shared_ptr<void> restore(nullptr, [this](void*) {
    for (const char* name : {"CachePrinterProperties", "UseWDefault", "SelectedPrinter"}) DeleteValue(name);
  });
  platform::CupsSpooler spooler;
  Start(&spooler);
  // The printer observers the reload starts again use the spooler until the core is gone.
  const std::shared_ptr<void> endCore(nullptr, [this](void*) {
    core.reset();
    window.reset();
  });
  ASSERT_TRUE(core->CreatePrinterList());
  CPrinterList& list = *core->GetPrinterList();
  CRemoteConfiguration remote(*core);
  // A configuration that follows the print system's default printer from now on.
  std::string followDefault;
  {
    std::lock_guard<std::recursive_mutex> lock(core->ConfigLock());
    core->GetConfiguration()->m_bUseWDefault = 1;
    followDefault = remote.StoreConfiguration();
    core->GetConfiguration()->m_bUseWDefault = 0;
  }
  ASSERT_FALSE(followDefault.empty());

  const struct {
    const char* what;
    std::function<void()> work;
  } cases[] = {
      {"a received configuration (241) that follows the default printer",
       [&] {
         const auto outcome = remote.ReceiveConfiguration()->Read(followDefault);
         EXPECT_EQ(outcome.status, IRemoteConfigHost::ApplyStatus::Applied);
       }},
      {"all printers enabled (/e1)", [&] { core->EnableAllPrinters(TRUE); }},
      {"the printers read again (242)", [&] { remote.RereadPrinterConf(0, 1); }},
      {"the configuration saved by another client process",
       [&] {
         core->ConfigChanged();
         WaitForReloads();
       }},
  };
  qvtest::FrozenScheduler scheduler(*cups);
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(scheduler.Freeze());
    std::atomic<bool> done{false};
    Clock::duration took{};
    std::thread worker([&] {
      const auto start = Clock::now();
      {
        // Every call to the stopped scheduler gives up by then.
        const platform::SchedulerDeadline deadline(start + std::chrono::milliseconds(3000));
        c.work();
      }
      took = Clock::now() - start;
      done = true;
    });
    // The configuration's and the list's readers while the work runs: the longest wait for each.
    Clock::duration configWait{};
    Clock::duration listWait{};
    while (!done) {
      auto start = Clock::now();
      core->GetConnIdleTimeout();
      configWait = std::max(configWait, Clock::now() - start);
      start = Clock::now();
      list.GetSettingRevision();
      listWait = std::max(listWait, Clock::now() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.join();
    scheduler.Thaw();
    EXPECT_GE(ms(took), 2000) << "the work did not wait for the stopped scheduler";
    EXPECT_LT(ms(configWait), 1000) << "a reader of the configuration waited for the scheduler";
    EXPECT_LT(ms(listWait), 1000) << "a reader of the printer list waited for the scheduler";
  }
}
