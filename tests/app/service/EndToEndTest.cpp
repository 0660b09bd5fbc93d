#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = qvtest::BinDir();

std::string ReadFile(const fs::path& path) { return qvtest::ReadWholeFile(path); }

class EndToEndTest : public qvtest::ServiceTest {};

}  // namespace

// The service program as a process: a private settings store, the private print system with one
// capture printer as the default destination, jobs of commands 13, 7 and 1 from the server tool,
// each found byte for byte in a capture file; SIGTERM ends it cleanly.
TEST_F(EndToEndTest, ServiceProgramPrintsRawAndSpoolJobsAndStopsOnSigterm) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("E2E_Capture"));
  ASSERT_TRUE(cups->SetDefault("E2E_Capture"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");

  ASSERT_TRUE(StartService()) << ReadFile(log);
  const std::string portText = std::to_string(port);

  std::set<std::string> sent;
  struct Job {
    std::vector<std::string> args;
    size_t size;
  };
  const Job jobs[] = {{{"raw", "JOB", "--command", "13", "--packet", "10000"}, 70001},
                      {{"raw", "JOB", "--command", "7", "--packet", "65536"}, 200000},
                      {{"spool", "JOB"}, 30000}};
  int n = 0;
  for (const Job& job : jobs) {
    std::string data(job.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + static_cast<size_t>(n) * 13) ^ (i >> 8));
    data[0] = 'Q';  // neither PDF nor PostScript
    const fs::path file = dir / ("job" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << data;
    sent.insert(data);
    std::vector<std::string> args{kBin + "qvserver", "--port", portText, "--printer", "-1"};
    for (std::string a : job.args) args.push_back(a == "JOB" ? file.string() : a);
    EXPECT_EQ(RunAndWait(args, log), 0) << ReadFile(log);
  }

  // Every job reaches the capture printer once, byte for byte.
  std::set<std::string> captured;
  for (int i = 0; i < 600 && captured.size() < sent.size(); ++i) {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(cups->OutputDir()))
      if (entry.path().filename().string().rfind("E2E_Capture-", 0) == 0) captured.insert(ReadFile(entry.path()));
    if (captured.size() < sent.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(captured.size(), sent.size());
  EXPECT_TRUE(captured == sent);

  // The queries over TCP: printer lists in both forms, revision, status.
  for (const std::vector<std::string>& query : {std::vector<std::string>{"list"}, {"list", "--wide"}}) {
    std::vector<std::string> args{kBin + "qvserver", "--port", portText};
    args.insert(args.end(), query.begin(), query.end());
    const fs::path out = dir / "query.txt";
    ASSERT_EQ(RunAndWait(args, out), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("\tE2E_Capture\t"), std::string::npos) << ReadFile(out);
  }
  EXPECT_EQ(RunAndWait({kBin + "qvserver", "--port", portText, "revision"}, dir / "rev.txt"), 0);
  EXPECT_EQ(ReadFile(dir / "rev.txt").rfind("revision ", 0), 0u) << ReadFile(dir / "rev.txt");
  EXPECT_EQ(RunAndWait({kBin + "qvserver", "--port", portText, "--printer", "-1", "status"}, dir / "st.txt"), 0)
      << ReadFile(dir / "st.txt");

  // Raw exchanges: the HTTP probe in three pieces, and a message for the user, which the service
  // logs and confirms at once. Each ends with the service closing the connection.
  // `ahead[i]`, when given, is how many bytes must have come back before piece i is sent: the
  // protocol is lockstep, so a piece that must wait for an acknowledgement waits for it.
  const std::string http = Exchange({"GET / HTTP/1.0\r\n", "Host: probe\r\n", "\r\n"});
  ASSERT_EQ(http.size(), 1u + 213u);  // Ack0, then the answer; then the connection is closed
  EXPECT_EQ(http.substr(1, 17), "HTTP/1.0 200 OK\r\n");
  EXPECT_EQ(http.substr(1 + 170, 6), "GIF89a");

  const auto header = qvtest::CommandHeader;
  const std::string text = "Paper low\r\nforged line";
  EXPECT_EQ(Exchange({header("1", 3, static_cast<uint32_t>(text.size()), 2), text}, 10, {0, 2}),
            std::string("\0\1\1", 3));

  // The default printer's properties: answered by the request thread with the entry (or, when it
  // cannot be built, acknowledgement 5); the connection then waits for the server to close it.
  const std::string props = Exchange({header("-1", 17, 0, 0x3FE)}, 3);
  ASSERT_GE(props.size(), 2u);
  EXPECT_TRUE((props[1] == 1 && props.size() > 2) || (props[1] == 5 && props.size() == 2)) << props.size();

  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
}

// A stop that arrives while the program is still starting (here during "StartDelay") ends it as
// soon as the start-up is through, with a clean exit.
TEST_F(EndToEndTest, StopDuringStartUpIsHonoured) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  SetValue("StartDelay", "REG_DWORD", "2");

  service = Spawn({kBin + "qvn32svc"}, log);
  ASSERT_GT(service, 0);
  // Once the program holds SIGTERM, the stop is sent (it is still waiting for its start delay).
  auto holdsStop = [&] {
    std::ifstream status("/proc/" + std::to_string(service) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ull;
  };
  for (int i = 0; i < 200 && !holdsStop(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holdsStop());
  const int status = StopService();
  EXPECT_TRUE(WIFEXITED(status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(log);
}

// The language module that "Lang" names, beside the program and of the program's version, is
// chosen as the program starts.
TEST_F(EndToEndTest, LanguageModuleIsSelectedAtStartUp) {
  const fs::path module = fs::canonical(kBin) / "qvn32svcQVTS.lng";
  std::ofstream(module) << "version\t" << QV_VERSION_STRING << "\n57685\tKlient\n";
  SetValue("Lang", "REG_SZ", "QVTS");
  EnableDebugLog();
  EXPECT_EQ(RunAndWait({kBin + "qvn32svc", "/h"}, log), 1) << ReadFile(log);
  fs::remove(module);
  const std::string text = DebugLog();
  EXPECT_NE(text.find("Language module " + module.string() + " selected"), std::string::npos) << text;
}
