// The default-printer and printer-option observers on real lpoptions files in a temporary
// server root and home, with an in-memory spooler for the printers and the default.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "printers/observers/DefaultPrinter.h"
#include "printers/observers/PrinterPreferenceObserver.h"
#include "support/PrinterStoreTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class GuardedSpooler : public CFakeSpooler {
 public:
  std::mutex lock;
  void SetDefault(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    defaultPrinter = name;
  }
  void SetDefaultReadable(bool readable) {
    std::lock_guard<std::mutex> guard(lock);
    defaultReadable = readable;
  }
  bool TryGetDefaultPrinter(std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    if (!defaultReadable) ++unreadAsks;
    return CFakeSpooler::TryGetDefaultPrinter(name);
  }
  // Waits (at most 5 s) until the default printer was asked for while unreadable `count` times.
  bool WaitUnreadAsks(int count) {
    for (int i = 0; i < 500 && unreadAsks < count; ++i) std::this_thread::sleep_for(10ms);
    return unreadAsks >= count;
  }
  std::atomic<int> unreadAsks{0};
};

// Every report as one text, in arrival order.
class Reports : public CDefaultPrinterListener, public CPreferenceListener {
 public:
  void DefaultPrinterChanged(const char* oldName, const char* newName) override {
    Note(std::string(oldName) + " -> " + newName);
  }
  void PrinterPreferenceChanged(const char* printer) override { Note(printer); }
  // The next report (waits at most 5 s); empty when none came.
  std::string Next() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, 5s, [&] { return m_taken < m_reports.size(); });
    return m_taken < m_reports.size() ? m_reports[m_taken++] : std::string();
  }

 private:
  void Note(const std::string& report) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_reports.push_back(report);
    m_changed.notify_all();
  }
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_reports;
  size_t m_taken = 0;
};

class OptionObserversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("qvopt-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "root");
    fs::create_directories(m_dir / "home");
    Save("HOME", m_home);
    Save("CUPS_SERVERROOT", m_root);
    setenv("HOME", (m_dir / "home").c_str(), 1);
    setenv("CUPS_SERVERROOT", (m_dir / "root").c_str(), 1);
    spooler.Add("Loc");
    spooler.Add("Other");
    platform::SpoolerPrinter remote;
    remote.name = "Net";
    remote.isRemote = true;
    spooler.printers.push_back(remote);
  }
  void TearDown() override {
    Restore("HOME", m_home);
    Restore("CUPS_SERVERROOT", m_root);
    fs::remove_all(m_dir);
  }
  // Writes the user's lpoptions (its folder is created on first use, as lpoptions does). Each file
  // is replaced whole, as lpoptions does, so no half-written state is seen.
  void WriteUserOptions(const std::string& text) {
    fs::create_directories(m_dir / "home" / ".cups");
    Replace(m_dir / "home" / ".cups" / "lpoptions", text);
  }
  void WriteServerOptions(const std::string& text) { Replace(m_dir / "root" / "lpoptions", text); }
  static void Replace(const fs::path& path, const std::string& text) {
    const fs::path part = path.string() + ".part";
    std::ofstream(part) << text;
    fs::rename(part, path);
  }

  GuardedSpooler spooler;
  Reports reports;

 private:
  static void Save(const char* name, std::string& into) {
    const char* value = std::getenv(name);
    into = value != nullptr ? value : "";
  }
  static void Restore(const char* name, const std::string& value) {
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
  }
  fs::path m_dir;
  std::string m_home, m_root;
};

}  // namespace

// Each report is checked as the next one, so a step that must report nothing is shown by the
// following step's report coming first. The observer may look once for several steps; every
// step is written so that the reports are the same either way.
TEST_F(OptionObserversTest, LocalOptionChangesAreReportedOncePerPrinter) {
  WriteServerOptions("Dest Loc media=A4\n");
  CPrinterPreferenceObserver local(spooler);
  ASSERT_TRUE(local.Start(&reports));

  WriteServerOptions("Dest Loc media=A4\n");  // the same text: nothing
  WriteUserOptions("Dest Loc media=A4 sides=two-sided-long-edge\n");  // the user's file overrides
  EXPECT_EQ(reports.Next(), "Loc");
  WriteUserOptions("Dest Loc media=A4 sides=two-sided-long-edge\nDest Net media=A5\n");  // remote: not ours
  WriteUserOptions("Dest Loc\n");  // an empty text is a value
  EXPECT_EQ(reports.Next(), "Loc");
  // The two files are read one after the other: a look may take the server's file from before
  // these two writes and the user's from after them, so the user's file keeps Loc's empty text.
  WriteServerOptions("");
  WriteUserOptions("Dest Loc\nDest Other copies=2\n");  // Other is new
  EXPECT_EQ(reports.Next(), "Other");
  WriteUserOptions("Dest Other copies=3\n");  // Loc gone: forgotten, not reported
  EXPECT_EQ(reports.Next(), "Other");
  WriteUserOptions("Default Loc\nDest Other copies=3\n");  // back again: reported
  EXPECT_EQ(reports.Next(), "Loc");
  local.End();
}

TEST_F(OptionObserversTest, RemoteQueuesHaveTheirOwnObserver) {
  CNetworkPrinterPreferenceObserver network(spooler);
  ASSERT_TRUE(network.Start(&reports));
  WriteUserOptions("Dest Loc media=A4\n");
  WriteUserOptions("Dest Loc media=A4\nDest Net media=A5\n");
  EXPECT_EQ(reports.Next(), "Net");
  network.End();
}

// A new default is reported with the old one; a name that differs only in case is a change; the
// same name again is none. An lpoptions change wakes the observer by itself.
// A default printer that cannot be read (a print system that answers errors) is no change, neither
// at an event nor at a start: once it can be read again, a change is reported from the last default
// known.
TEST_F(OptionObserversTest, AnUnreadableDefaultPrinterIsNoChange) {
  spooler.SetDefault("Loc");
  CDefaultPrinter observer(spooler);
  ASSERT_TRUE(observer.Start(&reports));
  spooler.SetDefaultReadable(false);
  observer.Wake();
  ASSERT_TRUE(spooler.WaitUnreadAsks(1));
  observer.Pause();
  ASSERT_TRUE(observer.Start(&reports));
  ASSERT_TRUE(spooler.WaitUnreadAsks(2));
  observer.Wake();
  ASSERT_TRUE(spooler.WaitUnreadAsks(3));
  spooler.SetDefault("Other");
  spooler.SetDefaultReadable(true);
  observer.Wake();
  EXPECT_EQ(reports.Next(), "Loc -> Other");
  observer.End();
}

TEST_F(OptionObserversTest, DefaultPrinterChangesAreReportedWithTheOldName) {
  spooler.SetDefault("Loc");
  CDefaultPrinter observer(spooler);
  ASSERT_TRUE(observer.Start(&reports));
  spooler.SetDefault("Other");
  observer.Wake();
  EXPECT_EQ(reports.Next(), "Loc -> Other");
  spooler.SetDefault("other");
  observer.Wake();
  EXPECT_EQ(reports.Next(), "Other -> other");
  observer.Wake();  // unchanged: nothing
  spooler.SetDefault("Net");
  WriteUserOptions("Default Net\n");
  EXPECT_EQ(reports.Next(), "other -> Net");
  // Changes while paused are not reported after the next start.
  observer.Pause();
  spooler.SetDefault("Loc");
  observer.Wake();
  ASSERT_TRUE(observer.Start(&reports));
  spooler.SetDefault("Other");
  observer.Wake();
  EXPECT_EQ(reports.Next(), "Loc -> Other");
  observer.End();
}
