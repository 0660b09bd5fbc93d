#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Library.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's run-time library.
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace {

// Threads that each use a loaded library's thread-local data and stay alive while the leak checker
// walks their blocks. The checker used to take the allocator's header in front of a small block for
// the block's bounds and die in its tracer, at the latest at the process's exit.
TEST(LibraryThreadLocal, LeakCheckWalksTheBlocksOfALoadedLibrary) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker runs only in sanitizer builds";
#else
  platform::Library library;
  ASSERT_TRUE(library.Open(std::string(QV_BINARY_DIR) + "/bin/testlibs/libQvThreadLocalCounter.so"))
      << library.ErrorText();
  const auto countCall = library.Function<long (*)()>("CountCall");
  ASSERT_NE(countCall, nullptr);

  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool done = false;
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      const long first = countCall();
      std::unique_lock<std::mutex> lock(mutex);
      ready += first == 1 ? 1 : 0;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ready == kThreads; });
  }
  EXPECT_EQ(countCall(), 1);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
#endif
}

}  // namespace
