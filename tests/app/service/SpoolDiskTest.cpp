// Command-1 jobs and the disk: the service program on the private print system, with a temporary
// directory of its own and "SpoolExtractLimit" at 1 MiB, so that a few small jobs fill it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace {

class SpoolDiskTest : public qvtest::ServiceTest {
 protected:
  // Starts the service with "SpoolExtractLimit" at 1 MiB and its temporary files under tmp/.
  bool StartWithOwnTemp() {
    SetValue("SpoolExtractLimit", "REG_DWORD", "1");
    fs::create_directories(dir / "tmp");
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    const bool up = StartService();
    if (saved)
      setenv("TMPDIR", saved->c_str(), 1);
    else
      unsetenv("TMPDIR");
    return up;
  }
  // The files in the service's temporary directory.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp"))
      if (!entry.is_directory()) files.push_back(entry.path().string());
    return files;
  }
  // Waits up to 20 s until the service's temporary directory holds no file.
  bool WaitForEmptyTemp() const {
    for (int i = 0; i < 400; ++i) {
      if (TempFiles().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Opens a connection and sends command 1 announcing `length` bytes; the socket, and the
  // command's acknowledgement in `ack`.
  int StartSpoolJob(uint32_t length, int& ack) {
    const int fd = qvtest::ConnectLoopback(port, 20);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(qvtest::ReadByte(fd), 0);  // Ack0
    const std::string header = qvtest::CommandHeader("-1", 1, length, 0);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    ack = qvtest::ReadByte(fd);
    return fd;
  }
  static void Send(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The contents of the printer's capture files.
  static std::vector<std::string> Captures(const qvtest::PrivateCups& cups, const std::string& printer) {
    std::vector<std::string> captures;
    for (const std::string& name : cups.CaptureFiles())
      if (name.rfind(printer + "-", 0) == 0) captures.push_back(qvtest::ReadWholeFile(cups.OutputDir() + "/" + name));
    return captures;
  }
  // Waits up to 20 s for a capture file of the printer that holds exactly `data`.
  static bool WaitForCapture(const qvtest::PrivateCups& cups, const std::string& printer, const std::string& data) {
    for (int i = 0; i < 400; ++i) {
      for (const std::string& capture : Captures(cups, printer))
        if (capture == data) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // How often `text` occurs in the service's stderr.
  int CountOutput(const std::string& text) const {
    const std::string all = qvtest::ReadWholeFile(log);
    int count = 0;
    for (std::size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
    return count;
  }
};

}  // namespace

// A length beyond the limit is refused before anything is written; bytes past an accepted length
// end the connection, and the file is deleted.
TEST_F(SpoolDiskTest, LengthBeyondTheLimitIsRefusedAndExtraBytesEndTheConnection) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Spool_Limit"));
  ASSERT_TRUE(cups->SetDefault("Spool_Limit"));
  ASSERT_TRUE(StartWithOwnTemp()) << qvtest::ReadWholeFile(log);

  for (const uint32_t length : {0xFFFFFFFFu, (1u << 20) + 1}) {
    SCOPED_TRACE(length);
    int ack = -1;
    const int fd = StartSpoolJob(length, ack);
    EXPECT_EQ(ack, 3);
    EXPECT_EQ(qvtest::ReadByte(fd), -2);  // closed
    close(fd);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(CountOutput("spool file from 127.0.0.1 refused: " + std::to_string(length) +
                          " bytes do not fit within the limit: \"SpoolExtractLimit\" allows 1048576 bytes"),
              1)
        << qvtest::ReadWholeFile(log);
  }

  const std::string zip = Zip(std::string(5000, 'x'));
  int ack = -1;
  const int fd = StartSpoolJob(static_cast<uint32_t>(zip.size()), ack);
  EXPECT_EQ(ack, 1);
  Send(fd, zip + "more");
  EXPECT_EQ(qvtest::ReadByte(fd), 0);
  EXPECT_EQ(qvtest::ReadByte(fd), -2);
  close(fd);
  EXPECT_TRUE(WaitForEmptyTemp());
  EXPECT_EQ(CountOutput("4 bytes from 127.0.0.1 beyond the announced length of " + std::to_string(zip.size())), 1)
      << qvtest::ReadWholeFile(log);
  EXPECT_EQ(StopService(), 0);
  EXPECT_TRUE(Captures(*cups, "Spool_Limit").empty());
}

// Four archives that have all arrived before any is printed, of which only two can be extracted
// within the limit at once: those two are acknowledged and printed, the others answered 0 with a
// line that says why; once the two are printed their room is free again for the next job.
TEST_F(SpoolDiskTest, ConcurrentExtractionsThatCannotAllFitPrintThoseThatFit) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("Spool_Space"));
  ASSERT_TRUE(cups->SetDefault("Spool_Space"));
  ASSERT_TRUE(StartWithOwnTemp()) << qvtest::ReadWholeFile(log);

  // Entries of 400,000 bytes each that pack into small archives: two fit into 1 MiB, three do not.
  std::array<std::string, 5> data;
  std::array<std::string, 5> zips;
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = "job " + std::to_string(i) + "\n" + std::string(400000 - 6, static_cast<char>('a' + i));
    zips[i] = Zip(data[i]);
  }
  std::array<int, 4> fds{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    int ack = -1;
    fds[i] = StartSpoolJob(static_cast<uint32_t>(zips[i].size()), ack);
    ASSERT_EQ(ack, 1);
    Send(fds[i], zips[i].substr(0, zips[i].size() - 1));
  }
  std::array<int, 4> acks{};
  for (std::size_t i = 0; i < fds.size(); ++i) {
    Send(fds[i], zips[i].substr(zips[i].size() - 1));
    acks[i] = qvtest::ReadByte(fds[i]);
  }
  EXPECT_EQ(acks, (std::array<int, 4>{1, 1, 0, 0}));
  EXPECT_EQ(qvtest::ReadByte(fds[2]), -2);
  EXPECT_EQ(qvtest::ReadByte(fds[3]), -2);
  EXPECT_EQ(CountOutput("spool archive from 127.0.0.1 refused: its entry of 400000 bytes do not fit within the "
                        "limit: \"SpoolExtractLimit\" allows 1048576 bytes"),
            2)
      << qvtest::ReadWholeFile(log);
  EXPECT_EQ(CountOutput(" bytes free, "), 2) << qvtest::ReadWholeFile(log);
  for (const int fd : fds) close(fd);

  // The two that fit are printed; every file is deleted and every byte given back.
  ASSERT_TRUE(WaitForEmptyTemp()) << qvtest::ReadWholeFile(log);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(WaitForCapture(*cups, "Spool_Space", data[i])) << i;

  std::ofstream(dir / "fifth.prn", std::ios::binary) << data[4];
  EXPECT_EQ(RunAndWait({qvtest::BinDir() + "qvserver", "--port", std::to_string(port), "spool",
                        (dir / "fifth.prn").string()},
                       dir / "tool.txt"),
            0)
      << qvtest::ReadWholeFile(dir / "tool.txt");
  EXPECT_TRUE(WaitForCapture(*cups, "Spool_Space", data[4]));
  EXPECT_TRUE(WaitForEmptyTemp());
  EXPECT_EQ(StopService(), 0);
  EXPECT_EQ(Captures(*cups, "Spool_Space").size(), 3u);
}
