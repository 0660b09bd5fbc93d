/*
 * Tests SharedPrinterRead, a scope that lets repeated printer-list and default-printer reads reuse
 * one answer from the spooler. A counting fake Spooler records each TryEnumPrinters and
 * TryGetDefaultPrinter call and can be switched to stop answering. The helper functions read
 * through the static SharedPrinterRead entry points. The tests pin which reads are shared: the
 * same thread, the same spooler, and only while the scope lives. They also check that a failed
 * read is not kept unless it was read ahead, and that answers read ahead also hold in nested
 * scopes.
 */
#include "platform/print/SharedPrinterRead.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A print system that counts how often its printers are read, and can stop answering.
class CountingSpooler : public platform::Spooler {
 public:
  // Counts TryEnumPrinters calls only; EnumPrinters answers without counting.
  int reads = 0;
  bool reachable = true;
  std::vector<platform::SpoolerPrinter> printers{{"Alpha"}, {"Beta"}};

  std::vector<platform::SpoolerPrinter> EnumPrinters() override { return printers; }
  bool TryEnumPrinters(std::vector<platform::SpoolerPrinter>& out) override {
    ++reads;
    // On failure the list is cleared, so a caller never sees the printers of an earlier call.
    out = reachable ? printers : std::vector<platform::SpoolerPrinter>{};
    return reachable;
  }
  int defaultReads = 0;
  std::string defaultPrinter = "Beta";
  // Goes through TryGetDefaultPrinter, so this call is counted in defaultReads as well.
  std::string GetDefaultPrinter() override {
    std::string name;
    TryGetDefaultPrinter(name);
    return name;
  }
  bool TryGetDefaultPrinter(std::string& name) override {
    ++defaultReads;
    // When unreachable the name is left untouched; AFailedReadIsNotKept relies on that.
    if (reachable) name = defaultPrinter;
    return reachable;
  }
  bool PrinterExists(const std::string&) override { return true; }
  std::unique_ptr<platform::SpoolerDocument> StartDocument(
      const std::string&, const std::string&, const std::string&, const std::string&,
      const std::vector<std::pair<std::string, std::string>>&) override {
    return nullptr;
  }
};

// Gives 0 both for a failed read and for an empty list.
std::size_t ReadCount(platform::Spooler& spooler) {
  std::vector<platform::SpoolerPrinter> printers;
  return platform::SharedPrinterRead::Read(spooler, printers) ? printers.size() : 0;
}

// The default printer read through the scopes; "(unread)" when it could not be read.
std::string DefaultOf(platform::Spooler& spooler) {
  // The sentinel shows whether a successful read actually wrote the name.
  std::string name = "(changed on failure)";
  return platform::SharedPrinterRead::GetSystemDefaultPrinter(spooler, name) ? name : "(unread)";
}

}  // namespace

TEST(SharedPrinterReadTest, OneAnswerServesTheScopeOnItsThreadAlone) {
  CountingSpooler spooler;
  EXPECT_EQ(ReadCount(spooler), 2u);
  EXPECT_EQ(ReadCount(spooler), 2u);
  EXPECT_EQ(spooler.reads, 2) << "without a scope every reader asks the print system";
  spooler.reads = 0;
  {
    platform::SharedPrinterRead scope(spooler);
    EXPECT_EQ(ReadCount(spooler), 2u);
    // Gamma is added after the first read, but the scope still hands out the two-printer answer it
    // already holds.
    spooler.printers.push_back({"Gamma"});
    EXPECT_EQ(ReadCount(spooler), 2u) << "the scope's first answer is handed out again";
    EXPECT_EQ(spooler.reads, 1);
    // This thread is outside the scope, so it asks the spooler itself and sees all three printers.
    std::thread other([&] { EXPECT_EQ(ReadCount(spooler), 3u); });
    other.join();
    EXPECT_EQ(spooler.reads, 2) << "another thread asks the print system itself";
    CountingSpooler second;
    EXPECT_EQ(ReadCount(second), 2u);
    EXPECT_EQ(ReadCount(second), 2u);
    EXPECT_EQ(second.reads, 2) << "a scope shares the answers of its own spooler only";
  }
  EXPECT_EQ(ReadCount(spooler), 3u);
  EXPECT_EQ(spooler.reads, 3) << "after the scope the print system is asked again";
}

TEST(SharedPrinterReadTest, AFailedReadIsNotKept) {
  CountingSpooler spooler;
  platform::SharedPrinterRead scope(spooler);
  spooler.reachable = false;
  std::vector<platform::SpoolerPrinter> printers{{"stale"}};
  EXPECT_FALSE(platform::SharedPrinterRead::Read(spooler, printers));
  EXPECT_TRUE(printers.empty());
  std::string name = "kept";
  EXPECT_FALSE(platform::SharedPrinterRead::GetSystemDefaultPrinter(spooler, name));
  EXPECT_EQ(name, "kept") << "an unread default printer is no empty one";
  spooler.reachable = true;
  // reads was 1 after the failed call, and two more reads bring it only to 2: the failure was not
  // kept, but the first success was.
  EXPECT_EQ(ReadCount(spooler), 2u);
  EXPECT_EQ(ReadCount(spooler), 2u);
  EXPECT_EQ(spooler.reads, 2);
  EXPECT_EQ(DefaultOf(spooler), "Beta");
  EXPECT_EQ(DefaultOf(spooler), "Beta");
  EXPECT_EQ(spooler.defaultReads, 2);
}

// Read ahead of a lock, the answers are kept whatever they are: the work under the lock, nested
// scopes included, never asks a print system that did not answer a moment before.
TEST(SharedPrinterReadTest, AnswersReadAheadAreKeptFailureIncluded) {
  CountingSpooler spooler;
  spooler.reachable = false;
  {
    platform::SharedPrinterRead scope(spooler);
    // Both answers are read now, while the spooler fails, which makes reads and defaultReads 1
    // each.
    scope.ReadAhead(true, true);
    spooler.reachable = true;
    std::vector<platform::SpoolerPrinter> printers{{"stale"}};
    EXPECT_FALSE(platform::SharedPrinterRead::Read(spooler, printers));
    EXPECT_TRUE(printers.empty());
    EXPECT_EQ(DefaultOf(spooler), "(unread)");
    {
      // The nested scope's ReadAhead asks nothing new, so both counters stay at 1.
      platform::SharedPrinterRead inner(spooler);
      inner.ReadAhead(true, true);
      EXPECT_EQ(ReadCount(spooler), 0u);
      EXPECT_EQ(DefaultOf(spooler), "(unread)");
    }
    EXPECT_EQ(spooler.reads, 1);
    EXPECT_EQ(spooler.defaultReads, 1);
  }
  // Read ahead as asked only; the default printer read once inside the scope is kept as well.
  {
    platform::SharedPrinterRead scope(spooler);
    // Nothing is read ahead here, so the default printer is asked on first use (defaultReads
    // becomes 2), and that answer is kept for the rest of the scope.
    scope.ReadAhead(false, false);
    EXPECT_EQ(DefaultOf(spooler), "Beta");
    spooler.defaultPrinter = "Alpha";
    EXPECT_EQ(DefaultOf(spooler), "Beta");
    EXPECT_EQ(spooler.reads, 1);
    EXPECT_EQ(spooler.defaultReads, 2);
  }
  EXPECT_EQ(DefaultOf(spooler), "Alpha") << "after the scope it is asked again";
}
