// The service program under load and with a print system that does not answer: many raw jobs at
// once, peers that stall in the middle of their jobs, and a stopped scheduler.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "platform/system/ProcessNotifier.h"
#include "printers/list/ConfigChangeNotifier.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A packet of command 7: sequence number (0 for the last), compressed and original size, data.
std::string Packet(uint16_t sequence, const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
  packed.resize(size);
  return Le(sequence, 2) + Le(static_cast<uint32_t>(packed.size()), 4) + Le(static_cast<uint32_t>(data.size()), 4) +
         packed;
}

// The bytes of job `index`: distinct per job, neither PDF nor PostScript.
std::string JobData(int index, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + static_cast<size_t>(index) * 7) ^ (i >> 7));
  data[0] = 'Q';
  return data;
}

// One raw job over its own connection, as a print server sends it: command 7, then its packets,
// each after the acknowledgement of the one before (2, still working, is waited through). Other
// commands go through SendBytes.
class RawJob {
 public:
  RawJob(unsigned port, long timeoutSeconds) : m_fd(qvtest::ConnectLoopback(port, timeoutSeconds)) {}
  ~RawJob() {
    if (m_fd >= 0) close(m_fd);
  }
  // Ack0 and the command's acknowledgement.
  bool Start() {
    if (m_fd < 0 || qvtest::ReadByte(m_fd) != 0) return false;
    const std::string header = qvtest::CommandHeader("-1", 7, 0, 0);
    send(m_fd, header.data(), header.size(), MSG_NOSIGNAL);
    return qvtest::ReadByte(m_fd) == 1;
  }
  // Ack0, command 13 for the default printer with its acknowledgement, then `jobHeader`, whose
  // answer is not waited for.
  bool StartWithJobHeader(const std::string& jobHeader) {
    if (m_fd < 0 || qvtest::ReadByte(m_fd) != 0) return false;
    SendBytes(qvtest::CommandHeader("-1", 13, 0, 0));
    if (qvtest::ReadByte(m_fd) != 1) return false;
    SendBytes(jobHeader);
    return true;
  }
  // Whether the client has answered something not read yet (without waiting).
  bool HasAnswer() const {
    char c = 0;
    return recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // The next byte within the receive time-out; -1 none, -2 the connection closed.
  int NextByte() { return qvtest::ReadByte(m_fd); }
  // `received` and what follows it until there are at least `size` bytes, fewer when they do not
  // come within the receive time-out.
  std::string Receive(size_t size, std::string received = {}) {
    return qvtest::ReceiveAtLeast(m_fd, size, std::move(received));
  }
  // Sends bytes as they are.
  void SendBytes(const std::string& bytes) { send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Sends one packet without waiting for its answer.
  void SendOnly(uint16_t sequence, const std::string& data) { SendBytes(Packet(sequence, data)); }
  // Sends one packet; its final acknowledgement (-1 none, -2 connection closed).
  int Send(uint16_t sequence, const std::string& data) {
    SendOnly(sequence, data);
    int ack = 0;
    while ((ack = qvtest::ReadByte(m_fd)) == 2) m_sawWait = true;
    return ack;
  }
  // The whole job in packets of `piece` bytes; true when every packet was answered with 1.
  bool SendAll(const std::string& data, size_t piece) {
    if (!Start()) return false;
    for (size_t at = 0; at < data.size(); at += piece) {
      const bool last = at + piece >= data.size();
      if (Send(last ? 0 : static_cast<uint16_t>(at / piece + 1), data.substr(at, piece)) != 1) return false;
    }
    return true;
  }
  bool SawWait() const { return m_sawWait; }

 private:
  int m_fd;
  bool m_sawWait = false;
};

class ServiceLoadTest : public qvtest::ServiceTest {
 protected:
  // Makes `printer` the private scheduler's default and starts the service.
  bool StartFor(qvtest::PrivateCups& cups, const std::string& printer) {
    return cups.AddPrinter(printer) && cups.SetDefault(printer) && StartService();
  }
  // Command 19 on a connection of its own gets Ack0, its acknowledgement and the revision.
  bool RevisionAnswered() {
    RawJob query(port, 30);
    if (query.NextByte() != 0) return false;
    query.SendBytes(qvtest::CommandHeader("-1", 19, 0, 0));
    return query.Receive(5).size() == 5;
  }
  // `data` is the one job printed on `printer`, whole.
  void ExpectOnlyPrinted(qvtest::PrivateCups& cups, const std::string& printer, const std::string& data) {
    const bool exact = Captures(cups, printer, 1) == std::multiset<std::string>{data};
    EXPECT_TRUE(exact);
  }
  // SIGTERM ends the service with exit code 0.
  void ExpectCleanStop() {
    const int status = StopService();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
  }
  // The capture files of `printer`'s jobs, by content.
  std::multiset<std::string> Captures(qvtest::PrivateCups& cups, const std::string& printer, size_t wanted) {
    std::multiset<std::string> captured;
    for (int i = 0; i < 1200; ++i) {
      captured.clear();
      for (const auto& entry : fs::directory_iterator(cups.OutputDir()))
        if (entry.path().filename().string().rfind(printer + "-", 0) == 0)
          captured.insert(qvtest::ReadWholeFile(entry.path()));
      if (captured.size() >= wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return captured;
  }
  // Jobs of the printer that have not ended (pending, held or processing).
  static int ActiveJobs(const std::string& printer) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(count, jobs);
    return count;
  }
  static bool WaitForNoActiveJobs(const std::string& printer) {
    for (int i = 0; i < 600; ++i) {
      if (ActiveJobs(printer) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The ids of the printer's held jobs once none is pending or printing any more; nullopt when
  // some still are after 30 s.
  static std::optional<std::vector<int>> WaitForHeldJobsOnly(const std::string& printer) {
    for (int i = 0; i < 600; ++i) {
      cups_job_t* jobs = nullptr;
      const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
      std::vector<int> held;
      for (int j = 0; j < count; ++j)
        if (jobs[j].state == IPP_JSTATE_HELD) held.push_back(jobs[j].id);
      cupsFreeJobs(count, jobs);
      if (held.size() == static_cast<size_t>(count)) return held;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
};

}  // namespace

// 100 raw jobs at once, more than the documents the client keeps open at the print system: every
// job is printed once and whole (those beyond the bound wait, told so by acknowledgement 2), and
// the service answers queries meanwhile.
TEST_F(ServiceLoadTest, ConcurrentRawJobsBeyondTheBoundAreEachPrintedOnceAndWhole) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Load_Capture"));
  ASSERT_TRUE(cups->SetDefault("Load_Capture"));
  SetValue("MaxOpenDocuments", "REG_DWORD", "8");
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);

  constexpr int kJobs = 100;
  std::multiset<std::string> sent;
  for (int i = 0; i < kJobs; ++i) sent.insert(JobData(i, 20000 + static_cast<size_t>(i)));
  std::atomic<int> printed{0};
  std::atomic<int> waited{0};
  std::vector<std::thread> servers;
  for (int i = 0; i < kJobs; ++i) {
    servers.emplace_back([&, i] {
      RawJob job(port, 60);
      if (job.SendAll(JobData(i, 20000 + static_cast<size_t>(i)), 8192)) ++printed;
      if (job.SawWait()) ++waited;
    });
  }
  EXPECT_EQ(Query("revision"), 0) << qvtest::ReadWholeFile(QueryOutput());
  for (std::thread& t : servers) t.join();
  EXPECT_EQ(printed.load(), kJobs);
  EXPECT_GT(waited.load(), 0);
  // Compared as a whole: every job once, byte for byte.
  const bool exact = Captures(*cups, "Load_Capture", kJobs) == sent;
  EXPECT_TRUE(exact);
  EXPECT_TRUE(WaitForNoActiveJobs("Load_Capture"));
  ExpectCleanStop();
}

// 99 peers send the first packet of a job and fall silent: a job sent after them is still
// printed (the silent jobs give their documents up after "ConnIdleTimeout"), and none of the
// silent jobs leaves a CUPS job behind.
TEST_F(ServiceLoadTest, PeersStalledAfterTheirFirstPacketDoNotStopAnotherJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("ConnIdleTimeout", "REG_DWORD", "2");
  ASSERT_TRUE(StartFor(*cups, "Stall_Capture")) << qvtest::ReadWholeFile(log);

  std::vector<std::unique_ptr<RawJob>> stalled;
  for (int i = 0; i < 99; ++i) {
    stalled.push_back(std::make_unique<RawJob>(port, 60));
    ASSERT_TRUE(stalled.back()->Start()) << i;
    // The first packet, and then nothing: its answer is not even read.
    stalled.back()->SendOnly(1, JobData(1000 + i, 4096));
  }

  const std::string data = JobData(7, 30000);
  RawJob job(port, 120);
  EXPECT_TRUE(job.SendAll(data, 10000));
  ExpectOnlyPrinted(*cups, "Stall_Capture", data);
  EXPECT_TRUE(WaitForNoActiveJobs("Stall_Capture"));
  stalled.clear();
  ExpectCleanStop();
}

// Two peers announce packets of 64 MiB (as much as the job memory holds for both) and send
// nothing: a job sent after them is answered and printed at once, never told to wait.
TEST_F(ServiceLoadTest, PeersThatAnnounceLargePacketsAndSendNothingDoNotHoldUpAnotherJob) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  ASSERT_TRUE(StartFor(*cups, "Announce_Capture")) << qvtest::ReadWholeFile(log);

  std::vector<std::unique_ptr<RawJob>> announcers;
  for (int i = 0; i < 2; ++i) {
    announcers.push_back(std::make_unique<RawJob>(port, 60));
    ASSERT_TRUE(announcers.back()->Start()) << i;
    announcers.back()->SendBytes(Le(1, 2) + Le(64u << 20, 4) + Le(64u << 20, 4));
  }
  // The service has taken both packet headers before the job comes.
  const std::string announced = "CompressedPacketSize(" + std::to_string(64u << 20) + ")";
  for (int i = 0; i < 400 && CountLogLines(announced) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(CountLogLines(announced), 2);

  const std::string data = JobData(11, 40000);
  RawJob job(port, 20);
  EXPECT_TRUE(job.SendAll(data, 20000));
  EXPECT_FALSE(job.SawWait());
  ExpectOnlyPrinted(*cups, "Announce_Capture", data);
  announcers.clear();
  ExpectCleanStop();
}

// Peers that hold every document slot and keep in touch with an empty packet every half second
// make no progress: they lose their jobs (acknowledgement 0) after "ConnIdleTimeout", and a job
// that waited for a slot is printed.
TEST_F(ServiceLoadTest, TricklingPeersLoseTheirSlotsAndAnotherJobIsPrinted) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("MaxOpenDocuments", "REG_DWORD", "2");
  SetValue("ConnIdleTimeout", "REG_DWORD", "2");
  ASSERT_TRUE(StartFor(*cups, "Trickle_Capture")) << qvtest::ReadWholeFile(log);

  std::vector<std::unique_ptr<RawJob>> tricklers;
  std::vector<std::thread> threads;
  std::vector<int> lastAck(2, 1);
  for (int i = 0; i < 2; ++i) {
    tricklers.push_back(std::make_unique<RawJob>(port, 10));
    ASSERT_TRUE(tricklers.back()->Start()) << i;
    ASSERT_EQ(tricklers.back()->Send(1, JobData(100 + i, 4096)), 1) << i;
  }
  // Each trickler keeps on until its own job is ended: the waiting job may take the first slot
  // given up and be printed before the second trickler's time is up.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      while (lastAck[i] == 1 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lastAck[i] = tricklers[i]->Send(2, "");
      }
    });
  }
  const std::string data = JobData(12, 30000);
  RawJob job(port, 30);
  EXPECT_TRUE(job.SendAll(data, 10000));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lastAck, std::vector<int>({0, 0}));
  ExpectOnlyPrinted(*cups, "Trickle_Capture", data);
  EXPECT_TRUE(WaitForNoActiveJobs("Trickle_Capture"));
  tricklers.clear();
  ExpectCleanStop();
}

// The scheduler stopped in the middle of a job: another connection is served at once, the job
// fails within the scheduler time-out and is answered with 0, and SIGTERM ends the service within
// its stop deadline.
TEST_F(ServiceLoadTest, StoppedSchedulerFailsTheJobAndLeavesTheServiceResponsiveAndStoppable) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Frozen_Capture"));
  ASSERT_TRUE(cups->SetDefault("Frozen_Capture"));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  qvtest::FrozenScheduler scheduler(*cups);

  RawJob job(port, 60);
  ASSERT_TRUE(job.Start());
  ASSERT_EQ(job.Send(1, JobData(1, 50000)), 1);
  ASSERT_TRUE(scheduler.Freeze());

  std::atomic<int> lastAck{-3};
  std::thread last([&] { lastAck = job.Send(0, JobData(2, 1000)); });
  // A status query waits for the frozen scheduler too, but not on the connections' thread.
  std::thread statusQuery([&] {
    RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "--timeout", "20000", "status"},
               dir / "status.txt");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Meanwhile another connection gets its first byte and its answer.
  const int fd = qvtest::ConnectLoopback(port, 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qvtest::ReadByte(fd), 0);
  close(fd);
  EXPECT_EQ(Query("packetsize"), 0) << qvtest::ReadWholeFile(QueryOutput());
  last.join();
  statusQuery.join();
  EXPECT_EQ(lastAck.load(), 0);

  // Stopped with a document of a second job open at the frozen scheduler.
  RawJob second(port, 60);
  ASSERT_TRUE(second.Start());
  second.SendOnly(1, JobData(3, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int status = StopService(30000);
  EXPECT_TRUE(WIFEXITED(status)) << qvtest::ReadWholeFile(log);
  scheduler.Thaw();
  // The failed job may still print once the scheduler wakes up (its data had all reached it), but
  // never in part. A job whose cancel could not reach the scheduler stays held, unprinted, and the
  // log names it.
  const auto held = WaitForHeldJobsOnly("Frozen_Capture");
  ASSERT_TRUE(held);
  const std::string logged = qvtest::ReadWholeFile(log);
  for (int id : *held) {
    EXPECT_NE(logged.find("spooler job " + std::to_string(id) + " of 'Frozen_Capture' could not be cancelled"),
              std::string::npos)
        << id << "\n" << logged;
    cupsCancelJob2(CUPS_HTTP_DEFAULT, "Frozen_Capture", id, 0);
  }
  const std::string whole = JobData(1, 50000) + JobData(2, 1000);
  for (const std::string& name : cups->CaptureFiles()) {
    if (name.rfind("Frozen_Capture-", 0) != 0) continue;
    const std::string printed = qvtest::ReadWholeFile(cups->OutputDir() + "/" + name);
    const auto differ = std::mismatch(printed.begin(), printed.end(), whole.begin(), whole.end());
    EXPECT_TRUE(printed == whole) << name << ": " << printed.size() << " bytes printed of " << whole.size()
                                  << ", the first difference at byte " << (differ.first - printed.begin());
  }
}

// With the scheduler stopped before they come, 20 status queries (more than the threads that read
// them) and a job for the default printer each end within one scheduler deadline (5 s) of their
// arrival: the reads queued behind others do not wait as long again, and the job's calls to the
// scheduler (its printer, its document) share one deadline.
TEST_F(ServiceLoadTest, WithTheSchedulerStoppedEveryRequestEndsWithinItsDeadline) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Deadline_Capture"));
  ASSERT_TRUE(cups->SetDefault("Deadline_Capture"));
  ASSERT_TRUE(StartService()) << qvtest::ReadWholeFile(log);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());

  using Clock = std::chrono::steady_clock;
  // Generous for a loaded machine; without one deadline per request the last read took 30 s, the
  // job 18 s.
  constexpr auto kBound = std::chrono::milliseconds(8000);
  constexpr int kQueries = 20;
  std::vector<Clock::duration> took(kQueries + 1, Clock::duration::max());
  std::vector<int> answers(kQueries + 1, -1);
  std::vector<std::thread> peers;
  for (int i = 0; i < kQueries; ++i) {
    peers.emplace_back([&, i] {
      const int fd = qvtest::ConnectLoopback(port, 60);
      if (fd < 0 || qvtest::ReadByte(fd) != 0) return;
      const auto start = Clock::now();
      const std::string header = qvtest::CommandHeader("-1", 20, 0, 0);
      send(fd, header.data(), header.size(), MSG_NOSIGNAL);
      answers[i] = qvtest::ReadByte(fd);
      took[i] = Clock::now() - start;
      close(fd);
    });
  }
  peers.emplace_back([&] {
    RawJob job(port, 60);
    if (!job.Start()) return;
    const auto start = Clock::now();
    answers[kQueries] = job.Send(0, JobData(11, 1000));
    took[kQueries] = Clock::now() - start;
  });
  for (std::thread& t : peers) t.join();
  for (int i = 0; i <= kQueries; ++i) {
    EXPECT_GE(answers[i], 0) << i;
    EXPECT_LT(took[i], kBound) << i << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took[i]).count()
                               << " ms";
  }
  EXPECT_EQ(answers[kQueries], 0) << "the job fails";
  scheduler.Thaw();
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadWholeFile(log);
}

// Jobs for the default printer whose printer is being looked up at a stopped scheduler hold up no
// other connection: command 19 is answered while their job headers still wait, and each header is
// answered once its lookup has given up.
TEST_F(ServiceLoadTest, JobsWaitingForTheDefaultPrinterHoldUpNoOtherConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartFor(*cups, "Lookup_Capture")) << qvtest::ReadWholeFile(log);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());

  // A raw job's header without names: size 16, flags 0, no user, no document.
  const std::string jobHeader = Le(16, 2) + Le(0, 2) + Le(0, 4) + Le(0, 4) + Le(0, 4);
  std::vector<std::unique_ptr<RawJob>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(std::make_unique<RawJob>(port, 30));
    ASSERT_TRUE(jobs.back()->StartWithJobHeader(jobHeader)) << i;
  }
  EXPECT_TRUE(RevisionAnswered());
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_FALSE(jobs[i]->HasAnswer()) << "job " << i << " answered already";
  // The lookups give up within the scheduler's deadline: the jobs go on.
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->NextByte(), 1) << i;
  jobs.clear();
  scheduler.Thaw();
  ExpectCleanStop();
}

// Printer lists (commands 2 and 14) whose current printer, the default printer, is being read at a
// stopped scheduler hold up no other connection: command 19 is answered while they still wait,
// and each list, with its printer, is answered once its read has given up.
TEST_F(ServiceLoadTest, PrinterListsWaitingForTheDefaultPrinterHoldUpNoOtherConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartFor(*cups, "ListWait_Capture")) << qvtest::ReadWholeFile(log);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());

  std::vector<std::unique_ptr<RawJob>> lists;
  for (uint32_t command : {2u, 14u, 2u, 14u}) {
    lists.push_back(std::make_unique<RawJob>(port, 30));
    ASSERT_EQ(lists.back()->NextByte(), 0) << lists.size();
    lists.back()->SendBytes(qvtest::CommandHeader("-1", command, 0, 0));
  }
  EXPECT_TRUE(RevisionAnswered());
  for (size_t i = 0; i < lists.size(); ++i) EXPECT_FALSE(lists[i]->HasAnswer()) << "list " << i << " answered already";
  const std::string name8 = "ListWait_Capture";
  std::string name16;
  for (char c : name8) name16 += std::string{c, '\0'};
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lists[i]->NextByte(), 1);
    // The list's first field: the length of what follows it.
    std::string list = lists[i]->Receive(4);
    ASSERT_GE(list.size(), 4u);
    uint32_t rest = 0;
    for (int b = 3; b >= 0; --b) rest = rest << 8 | static_cast<unsigned char>(list[b]);
    list = lists[i]->Receive(4 + rest, list);
    EXPECT_EQ(list.size(), 4 + rest);
    EXPECT_NE(list.find(i % 2 == 0 ? name8 : name16), std::string::npos);
  }
  lists.clear();
  scheduler.Thaw();
  ExpectCleanStop();
}

// A peer's reload of the printer list (242) while the scheduler does not answer: the reload waits on
// a thread of its own, another connection is answered meanwhile, and the reload's text follows its
// acknowledgement once the scheduler is back, with the printer in it.
TEST_F(ServiceLoadTest, ReloadOfThePrintersWaitingForTheSchedulerHoldsUpNoOtherConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(StartFor(*cups, "Reread_Capture")) << qvtest::ReadWholeFile(log);
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  RawJob reread(port, 60);
  ASSERT_EQ(reread.NextByte(), 0);
  reread.SendBytes(qvtest::CommandHeader("-1", 242, 0, 0));
  EXPECT_EQ(reread.NextByte(), 1);
  EXPECT_TRUE(RevisionAnswered());
  EXPECT_FALSE(reread.HasAnswer()) << "the reload was answered before the other connection";
  scheduler.Thaw();
  // The change text, UTF-16LE, ends with an empty line.
  const std::string end("\n\0\n\0", 4);
  std::string text;
  while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
    const std::string more = reread.Receive(text.size() + 1, text);
    if (more.size() == text.size()) break;
    text = more;
  }
  std::string name16;
  for (char c : std::string("Reread_Capture")) name16 += std::string{c, '\0'};
  EXPECT_NE(text.find(name16), std::string::npos) << text.size() << " bytes";
  ExpectCleanStop();
}

// Another client process saved its printer list while the scheduler does not answer (stopped with
// SIGSTOP): the service reads its configuration and its list again on its reload thread, and
// another connection is answered while that waits.
TEST_F(ServiceLoadTest, ConfigChangeWaitingForTheSchedulerHoldsUpNoConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  EnableDebugLog();
  ASSERT_TRUE(StartFor(*cups, "Changed_Capture")) << qvtest::ReadWholeFile(log);
  platform::ProcessNotifier otherClient;
  ASSERT_TRUE(otherClient.Create(CConfigChangeNotifier::kClassName, [](UINT, WPARAM, LPARAM) {}))
      << otherClient.Error();
  const std::string gaveUp = "Initializing system printer enumerator failed.";
  qvtest::FrozenScheduler scheduler(*cups);
  ASSERT_TRUE(scheduler.Freeze());
  ASSERT_EQ(otherClient.Broadcast(WM_CONFIG_CHANGED, kConfigChangedParam, 0), 1);
  for (int i = 0; i < 200 && CountLogLines("Received configuration changed event") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(CountLogLines("Received configuration changed event"), 1) << DebugLog();
  EXPECT_TRUE(RevisionAnswered());
  EXPECT_EQ(CountLogLines(gaveUp), 0) << "the connection waited for the reload";
  for (int i = 0; i < 400 && CountLogLines(gaveUp) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountLogLines(gaveUp), 1) << DebugLog();
  scheduler.Thaw();
  ExpectCleanStop();
}
