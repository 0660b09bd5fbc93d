// The reply commands through the protocol engine: printer list, status, revision, properties and
// the message for the user.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/ProtoTestSupport.h"
#include "jobs/output/PrintSystemReads.h"
#include "jobs/protocol/EventRegistry.h"
#include "jobs/replies/MessageText.h"
#include "jobs/replies/PrinterListSource.h"
#include "jobs/replies/ReplyCommands.h"
#include "platform/loop/MessageLoop.h"
#include "platform/loop/Window.h"
#include "support/PrinterStoreTestSupport.h"

using namespace prototest;
using namespace std::chrono_literals;

namespace {

// Holds its callers until it is opened; open at first.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  // Waits until the gate is open (ten seconds at most); the threads that passed it.
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, 10s, [this] { return m_open; });
    m_passed.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> Passed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_passed;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = true;
  std::vector<std::thread::id> m_passed;
};

// The printer list the replies read.
class FakeReplySource : public clienttest::FakeClient {
 public:
  void GetPrinterListRecords(std::vector<PrinterListRecord>& out, std::string& current) override {
    listGate.Pass();
    out = records;
    current = currentName;
  }
  BOOL GetPrinterStatus(int printerId, DWORD& spooler, DWORD& bits) override {
    if (printerId != 3 && printerId != -1) return FALSE;
    spooler = 0x400;  // offline
    bits = 0;
    return TRUE;
  }
  int GetSettingRevision() override { return 77; }
  void GetPropertySettings(BOOL& send, UINT& timeout) override {
    send = sendProperties;
    timeout = 2;
  }

  std::vector<PrinterListRecord> records = {{"Office", "PCL5", "Drv", 3, true},
                                            {"Lab", "PS", "Drv", 40000, false}};
  std::string currentName = "LAB";
  BOOL sendProperties = TRUE;
  // The list's current printer may be the print system's default printer, slow to come.
  Gate listGate;
};

// A printer list whose property entries are released by the test.
class GatedProperties : public IPrinterPropertySource {
 public:
  BOOL GetPrinterProps(int printerId, CAdvMemFile& entry, const PropsRequest& flags) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
    const BYTE bytes[] = {0x50, 0x52, static_cast<BYTE>(printerId), flags.ZippedPpd};
    entry.Write(bytes, sizeof(bytes));
    return TRUE;
  }
  BOOL GetPrinterStatus(int printerId, DWORD& spooler, DWORD& bits) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_open; });
    if (printerId != 3) return FALSE;
    spooler = 0x400;  // offline
    bits = 1;
    return TRUE;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// The main window: posted completions and time-out timers, routed to the request's slot through
// the event registry.
class FakeMainWindow {
 public:
  void Install(PropertyRequestEnv& env, std::shared_ptr<IPrinterPropertySource> source) {
    env.window = reinterpret_cast<HWND>(this);
    env.events = &events;
    env.source = std::move(source);
    env.post = [this](HWND, UINT, WPARAM, LPARAM id) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_posted.push_back(static_cast<int>(id));
      m_cv.notify_all();
      return TRUE;
    };
    env.setTimer = [this](HWND, UINT id, UINT ms) {
      timers[static_cast<int>(id)] = ms;
      lastTimer = static_cast<int>(id);
      return TRUE;
    };
    env.killTimer = [this](HWND, UINT id) { timers.erase(static_cast<int>(id)); };
  }
  // Waits for the next completion and hands it to the slot registered for its id.
  void DeliverCompletion() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ASSERT_TRUE(m_cv.wait_for(lock, 10s, [this] { return !m_posted.empty(); }));
    const int id = m_posted.front();
    m_posted.pop_front();
    lock.unlock();
    if (auto slot = events.FindPropertyRequest(id)) slot->OnPropertyRequestDone();
  }
  // Fires the time-out timer of the last request.
  void FireTimer() {
    ASSERT_EQ(timers.count(lastTimer), 1u);
    timers.erase(lastTimer);
    if (auto slot = events.FindPropertyRequest(lastTimer)) slot->OnPropertyRequestTimeout();
  }
  // The slot of the last request; null when none is registered.
  std::shared_ptr<CPropertyRequestSlot> LastSlot() { return events.FindPropertyRequest(lastTimer); }

  CEventRegistry events;
  std::map<int, UINT> timers;
  int lastTimer = 0;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<int> m_posted;
};

void WaitForNoRunningRequests() {
  for (int i = 0; i < 10000 && CAsyncPropertyRequest::GetRunningCount() != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(CAsyncPropertyRequest::GetRunningCount(), 0);
}

class ProtoRepliesTest : public ::testing::Test, public ProtoHarness {
 protected:
  void SetUp() override {
    platform::MessageLoop::ForCurrentThread();  // the connection's thread has its loop
    env.printers = &source;
    ReplyEnvironment replies;
    window.Install(replies.properties, properties);
    replies.showMessage = [this](const std::string& text, UINT style) {
      std::lock_guard<std::mutex> lock(m_boxMutex);
      shown.push_back(text);
      m_boxStyle = style;
      return boxAnswer.get_future().get();
    };
    commands = std::make_unique<CReplyCommands>(replies);
    env.commands = commands.get();
    Connect();
  }
  void TearDown() override {
    comm.reset();  // the engine refers to the handlers
    properties->Open();
    WaitForNoRunningRequests();
  }

  // Runs what the loop has until the connection has an answer (ten seconds at most); the answer.
  std::string PumpUntilAnswered() {
    std::string answer;
    for (int i = 0; i < 2000 && answer.empty(); ++i) {
      platform::MessageLoop::ForCurrentThread().PumpPending();
      answer = comm->Take();
      if (answer.empty()) std::this_thread::sleep_for(5ms);
    }
    return answer;
  }

  FakeReplySource source;
  std::shared_ptr<GatedProperties> properties = std::make_shared<GatedProperties>();
  FakeMainWindow window;
  std::unique_ptr<CReplyCommands> commands;
  std::promise<int> boxAnswer;
  std::vector<std::string> shown;
  std::mutex m_boxMutex;
  UINT m_boxStyle = 0;
};

TEST_F(ProtoRepliesTest, PrinterListsInBothForms) {
  for (DWORD command : {2u, 14u}) {
    Connect();
    comm->Feed(Header(command));
    const std::vector<BYTE> list = BuildPrinterIdList(source.records, source.currentName, command == 14);
    EXPECT_EQ(comm->Take(), Ack({1}) + Bytes(list.begin(), list.end())) << command;
    EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  }
  // The disabled current printer is listed with its ID in the header.
  const std::vector<BYTE> list = BuildPrinterIdList(source.records, source.currentName, FALSE);
  EXPECT_EQ(list[4], 2);
  EXPECT_EQ(GetLe16(&list[6]), 40000 & 0xFFFF);
}

// With the print-system reads of the context, the printer list is read off the connections'
// thread: a list whose current printer is slow to come holds up no other connection, nor does the
// connection count as idle meanwhile; the answer comes through the loop, and a connection that
// went meanwhile gets none.
TEST_F(ProtoRepliesTest, PrinterListReadOffTheConnectionsThread) {
  comm.reset();
  CPrintSystemReads reads("current printer");
  env.printSystemReads = &reads;
  for (DWORD command : {2u, 14u}) {
    SCOPED_TRACE(command);
    source.listGate.Close();
    Connect();
    comm->Feed(Header(command));
    EXPECT_EQ(comm->Take(), "");
    EXPECT_FALSE(proto()->IsAwaitingPeer());
    auto waiting = std::move(comm);
    Connect();
    comm->Feed(Header(19));
    EXPECT_EQ(comm->Take(), Ack({1}) + Le32(77));
    comm = std::move(waiting);
    source.listGate.Open();
    const std::vector<BYTE> list = BuildPrinterIdList(source.records, source.currentName, command == 14);
    EXPECT_EQ(PumpUntilAnswered(), Ack({1}) + Bytes(list.begin(), list.end()));
    EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  }
  for (std::thread::id reader : source.listGate.Passed()) EXPECT_NE(reader, std::this_thread::get_id());

  // Gone before its list came: nothing is sent, nothing touches the deleted connection.
  source.listGate.Close();
  Connect();
  comm->Feed(Header(2));
  comm->DestroyProto();
  source.listGate.Open();
  EXPECT_TRUE(reads.Stop(10s));
  platform::MessageLoop::ForCurrentThread().PumpPending();
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoRepliesTest, StatusAndRevision) {
  comm->Feed(Header(20, 2, "3"));
  EXPECT_EQ(comm->Take(), Ack({1}) + Bytes("\x0E\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\xFF\xFF", 14));
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);

  Connect();
  comm->Feed(Header(20, 2, "9"));
  EXPECT_EQ(comm->Take(), Ack({3}));

  Connect();
  comm->Feed(Header(19));
  EXPECT_EQ(comm->Take(), Ack({1}) + Le32(77));
  // A second header on the same connection ends it without an answer.
  comm->Feed(Header(19));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_TRUE(proto()->IsFinished());
}

// With status reads off the connections' thread, a status that is slow to come holds up nothing;
// the answer arrives through the loop, and a connection that went meanwhile gets none.
TEST_F(ProtoRepliesTest, StatusReadOffTheConnectionsThread) {
  comm.reset();  // the engine refers to the handlers it was made with
  ReplyEnvironment replies;
  window.Install(replies.properties, properties);
  auto reads = std::make_shared<CPrinterStatusReads>(properties);
  replies.statusReads = reads;
  commands = std::make_unique<CReplyCommands>(replies);
  env.commands = commands.get();
  platform::MessageLoop& loop = platform::MessageLoop::ForCurrentThread();

  // The gate is shut: a read on this thread would never return.
  Connect();
  comm->Feed(Header(20, 2, "3"));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);
  // Another connection is served meanwhile.
  auto waiting = std::move(comm);
  Connect();
  comm->Feed(Header(19));
  EXPECT_EQ(comm->Take(), Ack({1}) + Le32(77));
  comm = std::move(waiting);
  properties->Open();
  EXPECT_EQ(PumpUntilAnswered(), Ack({1}) + Bytes("\x0E\x00\x00\x00\x00\x04\x00\x00\x01\x00\x00\x00\xFF\xFF", 14));

  Connect();
  comm->Feed(Header(20, 2, "9"));
  EXPECT_EQ(PumpUntilAnswered(), Ack({3}));

  // Gone before its status came: nothing is sent, nothing touches the deleted connection.
  comm.reset();
  properties = std::make_shared<GatedProperties>();
  reads = std::make_shared<CPrinterStatusReads>(properties);
  replies.statusReads = reads;
  commands = std::make_unique<CReplyCommands>(replies);
  env.commands = commands.get();
  Connect();
  comm->Feed(Header(20, 2, "3"));
  comm->DestroyProto();
  properties->Open();
  EXPECT_TRUE(reads->Stop(10s));
  loop.PumpPending();
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoRepliesTest, PropertiesDoneInTime) {
  comm->Feed(Header(17, 2, "3", 0, 0x001));
  EXPECT_EQ(comm->Take(), "");
  EXPECT_EQ(proto()->GetState(), CProto::WAITFORHEADER);
  ASSERT_NE(window.LastSlot(), nullptr);
  EXPECT_TRUE(window.LastSlot()->IsTimerArmed());
  EXPECT_EQ(window.timers.at(window.LastSlot()->GetRequestId()), 2000u);
  properties->Open();
  window.DeliverCompletion();
  EXPECT_EQ(comm->Take(), Ack({1, 0x50, 0x52, 3, 1}));
  EXPECT_FALSE(window.LastSlot()->IsTimerArmed());
  EXPECT_TRUE(window.timers.empty());
}

TEST_F(ProtoRepliesTest, PropertiesTimeOutAndLateCompletionSendsNothing) {
  comm->Feed(Header(17, 2, "3"));
  window.FireTimer();
  EXPECT_EQ(comm->Take(), Ack({5}));
  properties->Open();
  window.DeliverCompletion();
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoRepliesTest, PropertiesAfterTheConnectionEnded) {
  // Closed by the peer, not yet deleted.
  comm->Feed(Header(17, 2, "3"));
  proto()->OnConnClose();
  properties->Open();
  window.DeliverCompletion();
  EXPECT_EQ(comm->Take(), "");

  // Deleted while the request runs: the timer goes, the completion finds no connection.
  comm.reset();
  properties = std::make_shared<GatedProperties>();
  ReplyEnvironment replies;
  window.Install(replies.properties, properties);
  commands = std::make_unique<CReplyCommands>(replies);
  env.commands = commands.get();
  Connect();
  comm->Feed(Header(17, 2, "3"));
  comm->DestroyProto();
  EXPECT_TRUE(window.timers.empty());
  EXPECT_EQ(window.LastSlot(), nullptr);  // the slot went with the connection
  properties->Open();
  window.DeliverCompletion();
  EXPECT_EQ(comm->Take(), "");
}

TEST_F(ProtoRepliesTest, PropertiesOff) {
  source.sendProperties = FALSE;
  comm->Feed(Header(17, 2, "3"));
  EXPECT_EQ(comm->Take(), Ack({3}));
  EXPECT_EQ(CAsyncPropertyRequest::GetRunningCount(), 0);
}

TEST_F(ProtoRepliesTest, MessageInPiecesIsShownAndConfirmed) {
  const Bytes text(300, 'm');
  comm->Feed(Header(3, 2, "3", 300, 1));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::GETDATA);
  for (int i = 0; i < 3; ++i) comm->Feed(text.substr(i * 100, 100));
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  EXPECT_TRUE(proto()->WaitForUser());

  // The peer closes while the box is open: the close waits for the user.
  proto()->OnConnClose();
  EXPECT_FALSE(proto()->IsFinished());

  // The confirmation comes back to this thread's loop before it touches the connection.
  boxAnswer.set_value(IDOK);
  for (int i = 0; i < 10000 && !proto()->IsFinished(); ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(proto()->IsFinished());
  EXPECT_FALSE(proto()->WaitForUser());
  EXPECT_EQ(comm->Take(), Ack({1}));
  std::lock_guard<std::mutex> lock(m_boxMutex);
  EXPECT_EQ(shown, std::vector<std::string>{text});
  EXPECT_EQ(m_boxStyle, MB_TOPMOST | MB_ICONERROR);
}

// A message of length 0 has no text to wait for: it is shown and confirmed at once.
TEST_F(ProtoRepliesTest, MessageWithoutTextIsConfirmedAtOnce) {
  comm->Feed(Header(3, 2, "3", 0, 2));
  EXPECT_EQ(comm->Take(), Ack({1}));
  EXPECT_EQ(proto()->GetState(), CProto::GOTDATA);
  boxAnswer.set_value(IDOK);
  for (int i = 0; i < 10000 && !proto()->IsFinished(); ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(proto()->IsFinished());
  EXPECT_EQ(comm->Take(), Ack({1}));
  std::lock_guard<std::mutex> lock(m_boxMutex);
  EXPECT_EQ(shown, std::vector<std::string>{""});
}

TEST_F(ProtoRepliesTest, MessageAboveTheBoundIsRefused) {
  comm->Feed(Header(3, 2, "3", CMessageText::kMaxLength + 1, 0));
  EXPECT_EQ(comm->Take(), Ack({3}));
  EXPECT_TRUE(proto()->IsFinished());
}

// The boxes open at once are bounded, of one peer and in all: a message beyond the bound is
// confirmed at once without a box, as a box that is not shown is; a box that closes frees its place.
TEST_F(ProtoRepliesTest, MessageBoxesOpenAtOnceAreBounded) {
  comm.reset();  // the engine refers to the handlers it was made with
  ReplyEnvironment replies;
  window.Install(replies.properties, properties);
  std::mutex mutex;
  std::condition_variable changed;
  int open = 0;
  int shownTotal = 0;
  bool release = false;
  replies.showMessage = [&](const std::string&, UINT) {
    std::unique_lock<std::mutex> lock(mutex);
    ++open;
    ++shownTotal;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --open;
    changed.notify_all();
    return IDOK;
  };
  replies.messageBoxes = std::make_shared<CMessageBoxLimit>(2, 3);
  commands = std::make_unique<CReplyCommands>(replies);
  env.commands = commands.get();
  auto waitOpen = [&](int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return open == count; });
  };
  struct Case {
    const char* peer;
    bool shown;  // else confirmed at once
  };
  const Case cases[] = {
      {"192.0.2.1", true}, {"192.0.2.1", true}, {"192.0.2.1", false},  // two of one peer
      {"192.0.2.2", true}, {"192.0.2.3", false},                      // three in all
  };
  std::vector<std::unique_ptr<FakeComm>> waiting;
  int shownCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    Connect(c.peer);
    comm->Feed(Header(3, 2, "3", 4, 0));
    EXPECT_EQ(comm->Take(), Ack({1}));
    comm->Feed("text");
    if (c.shown) {
      EXPECT_TRUE(waitOpen(++shownCount));
      EXPECT_EQ(comm->Take(), "");
      EXPECT_FALSE(proto()->IsFinished());
      waiting.push_back(std::move(comm));
    } else {
      EXPECT_EQ(comm->Take(), Ack({1}));
      EXPECT_TRUE(proto()->IsFinished());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(waitOpen(0));
  for (auto& conn : waiting) {
    for (int i = 0; i < 10000 && !conn->GetProto()->IsFinished(); ++i) {
      platform::MessageLoop::ForCurrentThread().PumpPending();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(conn->Take(), Ack({1}));
  }
  // The places are free again once the boxes' threads have ended.
  for (int i = 0; i < 10000 && replies.messageBoxes->OpenCount() != 0; ++i) std::this_thread::sleep_for(1ms);
  Connect("192.0.2.3");
  comm->Feed(Header(3, 2, "3", 4, 0));
  comm->Feed("text");
  for (int i = 0; i < 10000 && !proto()->IsFinished(); ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(comm->Take(), Ack({1, 1}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(shownTotal, 4);
}

TEST_F(ProtoRepliesTest, ConnectionDeletedWhileTheBoxIsOpen) {
  comm->Feed(Header(3, 2, "3", 4, 0));
  comm->Take();
  comm->Feed("text");
  comm->DestroyProto();
  boxAnswer.set_value(IDOK);
  // The thread finds its connection gone and touches nothing; give it the time to end.
  for (int i = 0; i < 200; ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(comm->Take(), "");
}

// The connections' view of a real printer list.
class PrinterListSourceTest : public PrinterStoreTest {
 protected:
  std::recursive_mutex m_configLock;
  ReplySettings m_settings;
};

TEST_F(PrinterListSourceTest, RecordsCurrentPrinterAndSettings) {
  m_spooler.Add("Alpha", "Alpha Driver");
  m_spooler.Add("Beta", "Beta Driver");
  CPrinterList list(m_spooler);
  ASSERT_TRUE(list.Initialize(nullptr, TRUE));
  bool lockHeld = false;
  CPrinterListSource reply(list, m_configLock, [&] {
    // Taken on this thread, so try_lock succeeds only when the source holds it already.
    lockHeld = m_configLock.try_lock();
    if (lockHeld) m_configLock.unlock();
    return m_settings;
  });

  m_settings.currentPrinter.selected = "beta";
  m_settings.propertyTimeout = 30;
  std::vector<PrinterListRecord> records;
  std::string current;
  reply.GetPrinterListRecords(records, current);
  EXPECT_TRUE(lockHeld);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "Alpha");
  EXPECT_EQ(records[1].driver, "Beta Driver");
  EXPECT_EQ(current, "beta");
  const std::vector<BYTE> reply8 = BuildPrinterIdList(records, current, FALSE);
  EXPECT_EQ(GetLe16(&reply8[6]), static_cast<WORD>(records[1].printerId));
  // A job's printer: by ID, or the current printer by its exact name, else the first one.
  std::string name;
  int found = 0;
  EXPECT_TRUE(reply.GetPrinterName(records[1].printerId, name));
  EXPECT_EQ(name, "Beta");
  EXPECT_FALSE(reply.GetPrinterName(-1, name));
  EXPECT_TRUE(reply.FindPrinterForJob(-1, found, name));
  EXPECT_EQ(name, "Alpha");
  m_settings.currentPrinter.selected = "Beta";
  EXPECT_TRUE(reply.FindPrinterForJob(-1, found, name));
  EXPECT_EQ(found, records[1].printerId);
  EXPECT_FALSE(reply.FindPrinterForJob(999, found, name));

  m_settings.defaultState = FALSE;
  reply.GetPrinterListRecords(records, current);
  EXPECT_EQ(current, "");

  EXPECT_EQ(reply.GetSettingRevision(), list.GetSettingRevision());
  m_settings.sendProperties = FALSE;
  BOOL send = TRUE;
  UINT timeout = 0;
  reply.GetPropertySettings(send, timeout);
  EXPECT_FALSE(send);
  EXPECT_EQ(timeout, 30u);
  DWORD spooler = 0;
  DWORD bits = 0;
  EXPECT_FALSE(reply.GetPrinterStatus(999, spooler, bits));  // not in the list

  // The property source outlives the list only detached: later requests fail, nothing is touched.
  CPrinterListPropertySource properties(list);
  CAdvMemFile entry;
  EXPECT_FALSE(properties.GetPrinterProps(999, entry, PropsRequest::Full()));
  properties.Detach();
  EXPECT_FALSE(properties.GetPrinterProps(records[0].printerId, entry, PropsRequest::Full()));
  EXPECT_EQ(entry.GetLength(), 0u);
  list.Shutdown(TRUE);
}

// Completions and time-out timers through a real window of this thread's loop.
TEST(PropertyRequestWindow, PostAndTimersReachTheWindow) {
  std::vector<WPARAM> ticks;
  std::vector<LPARAM> done;
  QvWindowObject window([&](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_PROPERTY_REQUEST_DONE) done.push_back(lParam);
    if (message == WM_TIMER) ticks.push_back(wParam);
    return 0;
  });
  const PropertyRequestEnv env = PropertyRequestEnvForWindow(window.GetSafeHwnd(), nullptr);
  auto pumpUntil = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 2000 && !ready(); ++i) {
      platform::MessageLoop::ForCurrentThread().PumpPending();
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread([&] { env.post(env.window, WM_PROPERTY_REQUEST_DONE, 0, 4711); }).join();
  pumpUntil([&] { return !done.empty(); });
  EXPECT_EQ(done, std::vector<LPARAM>{4711});

  ASSERT_TRUE(env.setTimer(env.window, 4712, 5));
  pumpUntil([&] { return !ticks.empty(); });
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks[0], 4712u);
  env.killTimer(env.window, 4712);
  ticks.clear();
  for (int i = 0; i < 20; ++i) {
    platform::MessageLoop::ForCurrentThread().PumpPending();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ticks.empty());
}

}  // namespace
