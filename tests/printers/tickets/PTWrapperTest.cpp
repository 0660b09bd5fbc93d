/*
 * Checks that CPTWrapper loads its provider library once when eight threads call Load together. It
 * also checks that a library or function it cannot resolve is reported, and that every entry point
 * left unbound answers ERROR_INVALID_HANDLE. Where the log matters, it goes into a log capture on
 * a temporary registry and its lines are counted, so a repeated load message shows up as an extra
 * occurrence. Each test builds its own wrapper, and Unload puts the entry points back to the
 * unbound answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "printers/tickets/PTWrapper.h"
#include "support/LogCaptureTestSupport.h"

namespace {

// The capture's raw file is UTF-16LE; converting it to UTF-8 lets the tests count plain substrings
// in it.
std::string LogText(const qvtest::LogCapture& log) {
  const std::string file = log.RawFile();
  return platform::Utf16LeBytesToUtf8(file.data(), file.size(), false);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Counts non-overlapping matches, because the search resumes after the end of each one: "aa"
  // occurs once in "aaa".
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

TEST(PTWrapper, StandInLoadsOnceForConcurrentFirstCalls) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  // Logging has to be switched on before Load, or the success line is never written and the count
  // below would be 0.
  ASSERT_TRUE(log.SwitchOn(7));
  CPTWrapper wrapper;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // Every thread is started before any join, so the first Load calls can overlap; each non-zero
    // result adds one failure.
    threads.emplace_back([&] { failures += wrapper.Load() != 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A single success line shows the library was resolved once for all eight callers, not once per
  // thread.
  EXPECT_EQ(Count(LogText(log), "all required functions successfully loaded"), 1);
  // With the library bound, the null handle reaches the provider and is refused there; after
  // Unload, the same call is answered by the wrapper itself.
  EXPECT_EQ(wrapper.PTCloseProvider(nullptr), E_INVALIDARG);
  wrapper.Unload();
  EXPECT_EQ(wrapper.PTCloseProvider(nullptr), ERROR_INVALID_HANDLE);
}

TEST(PTWrapper, MissingFunctionIsReportedOnceAndTheResolvedOnesWork) {
  CPTWrapper wrapper("libprntvptIncomplete.so");
  // The first Load reports the missing function and the second returns 0, so the gap is reported
  // only once per wrapper.
  EXPECT_EQ(wrapper.Load(), kPTFunctionMissing);
  EXPECT_EQ(wrapper.Load(), 0u);
  // Resolved before the missing one: called through.
  EXPECT_EQ(wrapper.PTCloseProvider(nullptr), E_INVALIDARG);
  // After it: not bound, answered 6, which is not 0 and not a failure HRESULT.
  EXPECT_EQ(wrapper.PTReleaseMemory(nullptr), ERROR_INVALID_HANDLE);
}

TEST(PTWrapper, WithoutTheLibraryEveryCallFails) {
  qvtest::TempRegistry registry;
  qvtest::LogCapture log(registry);
  ASSERT_TRUE(log.SwitchOn(7));
  CPTWrapper wrapper("libqv-no-such-provider.so");
  // A missing library, unlike a missing function, fails every Load and logs each attempt, hence
  // the count of 2 below.
  EXPECT_EQ(wrapper.Load(), kPTLibraryNotLoaded);
  EXPECT_EQ(wrapper.Load(), kPTLibraryNotLoaded);
  EXPECT_EQ(Count(LogText(log), "could not load libqv-no-such-provider.so - no support for print tickets"), 2);
  EXPECT_EQ(wrapper.ResolveFunctions(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HPTPROVIDER provider = nullptr;
  PTStream stream{};
  // Arguments that the provider would accept are passed, so the error can only come from the
  // wrapper having nothing bound.
  EXPECT_EQ(wrapper.PTOpenProvider(u"x", 1, &provider), ERROR_INVALID_HANDLE);
  EXPECT_EQ(wrapper.PTGetPrintCapabilities(provider, nullptr, &stream, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(wrapper.PTConvertDevModeToPrintTicket(provider, 0, nullptr, kPTJobScope, &stream), ERROR_INVALID_HANDLE);
  EXPECT_EQ(wrapper.PTCloseProvider(provider), ERROR_INVALID_HANDLE);
}

}  // namespace
