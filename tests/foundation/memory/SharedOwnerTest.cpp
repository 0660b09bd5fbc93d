/*
 * Exercises the reference-counted owner CClassPtr, the handle wrapper CWinHandle and the growable
 * CBuffer. Counted records its destruction through a caller's counter, so each CClassPtr test can
 * tell exactly when and how often the shared object dies. CloseFake does the same for handle
 * closes through the file-wide g_closed, which the handle test resets first. The buffer tests
 * check how Allocate, Resize, CopyAt, Copy and the text operations treat size, capacity and the
 * terminating NUL, including empty, cut-off and out-of-range input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory/Buffer.h"
#include "foundation/memory/SharedOwner.h"

using namespace Quorvane::System::Types;

namespace {

// Increments *m_deletions in its destructor, so a test sees whether the owned object was deleted
// zero, one or more times; the counter must outlive every Counted made with it.
struct Counted {
  explicit Counted(int* deletions) : m_deletions(deletions) {}
  virtual ~Counted() { ++*m_deletions; }
  int* m_deletions;
};

// Shared by every CWinHandle check, so it is reset to 0 before counting.
int g_closed = 0;
void CloseFake(int) { ++g_closed; }

}  // namespace

// Three shares of one object are dropped in the order a, c, b: only the last delete may destroy
// it, and b and c must still point at the same object after a has gone.
TEST(CClassPtrTest, LastOfSeveralCopiesDeletesOnce) {
  int deletions = 0;
  auto* a = new CClassPtr<Counted>(new Counted(&deletions));
  auto* b = new CClassPtr<Counted>(*a);
  auto* c = new CClassPtr<Counted>(*a);
  delete a;
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(b->get(), c->get());
  delete c;
  EXPECT_EQ(deletions, 0);
  delete b;
  EXPECT_EQ(deletions, 1);
}

TEST(CClassPtrTest, AttachGivesUpOnlyThisShare) {
  int deletions = 0;
  CClassPtr<Counted> a(new Counted(&deletions));
  CClassPtr<Counted> b(a);
  // Attach drops only a's share of the first object and takes the second; b still holds the first,
  // so nothing dies until b releases it and the count becomes 1.
  a.Attach(new Counted(&deletions));
  EXPECT_EQ(deletions, 0);
  EXPECT_NE(a.get(), b.get());
  b.Release();
  EXPECT_EQ(deletions, 1);
}

TEST(CClassPtrTest, ReassigningTheOwnedValueKeepsIt) {
  int deletions = 0;
  auto* object = new Counted(&deletions);
  CClassPtr<Counted> a(object);
  // Attaching the object a already owns must not delete it; the same holds for the self- and
  // cross-assignments between two shares of one object below.
  a.Attach(object);
  EXPECT_EQ(deletions, 0);
  CClassPtr<Counted> b(a);
  b = a;
  a = b;
  b.Attach(object);
  EXPECT_EQ(deletions, 0);
  // a gives up its share; b keeps the object alive until its own Release brings the count to 1.
  a.Release();
  EXPECT_EQ(deletions, 0);
  b.Release();
  EXPECT_EQ(deletions, 1);
}

TEST(CClassPtrTest, CopiesOnSeveralThreadsDeleteOnce) {
  int deletions = 0;
  {
    CClassPtr<Counted> root(new Counted(&deletions));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Eight threads each copy the shared root 2000 times and assign the copy on, so the count is
      // raised and lowered concurrently; a lost update would delete early or never. root is
      // captured by reference and outlives the threads because all are joined inside its scope.
      threads.emplace_back([&root] {
        for (int i = 0; i < 2000; ++i) {
          CClassPtr<Counted> copy(root);
          CClassPtr<Counted> other;
          other = copy;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    // All thread copies are gone but root still holds the object; it dies only when root leaves
    // the scope.
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(CWinHandleTest, ZeroAndMinusOneAreNoHandle) {
  g_closed = 0;
  {
    // 0 is no handle, nor is a default-constructed one; Release on an invalid handle leaves -1 and
    // closes nothing.
    CWinHandle<int, CloseFake> zero(0);
    CWinHandle<int, CloseFake> none;
    EXPECT_FALSE(zero.IsValid());
    zero.Release();
    EXPECT_EQ(zero.GetHandle(), -1);
  }
  EXPECT_EQ(g_closed, 0);
  {
    CWinHandle<int, CloseFake> h(7);
    // The copy shares the handle, so h.Release only drops h's share; CloseFake runs once, when the
    // copy leaves the scope.
    CWinHandle<int, CloseFake> copy(h);
    h.Release();
    EXPECT_EQ(g_closed, 0);
  }
  EXPECT_EQ(g_closed, 1);
}

TEST(CBufferTest, AllocateResizeAndCopy) {
  CBuffer<unsigned char> buffer;
  // A zero allocation fails and, as the later check shows, leaves the existing data untouched.
  EXPECT_FALSE(buffer.Allocate(0));
  ASSERT_TRUE(buffer.Allocate(4));
  for (int i = 0; i < 4; ++i) {
    buffer.GetData()[i] = static_cast<unsigned char>(i + 1);
  }
  EXPECT_FALSE(buffer.Allocate(0));
  EXPECT_EQ(buffer.GetData()[3], 4);

  // Growing with true keeps the old bytes and zero-fills the rest: 1,2,3,4 becomes 1,2,3,4
  // followed by six zeros.
  ASSERT_TRUE(buffer.Resize(10, true));
  const unsigned char expected[10] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(buffer.GetSize(), 10u);
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), expected, 10));

  // Shrinking to 2 and growing back zero-fills from index 2, so the dropped 3 and 4 do not come
  // back.
  ASSERT_TRUE(buffer.Resize(2, true));
  ASSERT_TRUE(buffer.Resize(10, true));
  const unsigned char cut[10] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), cut, 10));

  // An allocation within the capacity keeps the 10-byte block; its first 3 bytes are the zeros
  // left from the resize, matching expected[4] to expected[6].
  ASSERT_TRUE(buffer.Allocate(3));
  EXPECT_EQ(buffer.GetCapacity(), 10u);
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), expected + 4, 3));

  // Copy makes its own block of the source's size rather than sharing the source's pointer.
  CBuffer<unsigned char> copy;
  copy.Copy(buffer);
  EXPECT_EQ(copy.GetSize(), 3u);
  EXPECT_NE(copy.GetData(), buffer.GetData());

  // Resize to 0 gives a null data pointer while the capacity stays 10; copying such a buffer
  // yields an empty copy with null data.
  ASSERT_TRUE(buffer.Resize(0, true));
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 10u);
  copy.Copy(buffer);
  EXPECT_EQ(copy.GetSize(), 0u);
  EXPECT_EQ(copy.GetData(), nullptr);
}

// CopyAt writes only inside the buffer's size.
TEST(CBufferTest, CopyAtStaysInsideTheSize) {
  struct Case {
    const char* name;
    UINT length, offset, copied;
    const char* expected;  // the buffer's 6 bytes afterwards
  };
  // In the cut case offset 4 in a 6-byte buffer leaves room for 2 of the 4 bytes, so "ab" lands at
  // the end and 2 is returned; an offset at or past the size copies nothing.
  const Case cases[] = {
      {"at the start", 3, 0, 3, "abc..."},
      {"in the middle", 2, 2, 2, "..ab.."},
      {"cut at the end", 4, 4, 2, "....ab"},
      {"whole", 6, 0, 6, "abcdef"},
      {"offset at the size", 3, 6, 0, "......"},
      {"offset beyond the size", 3, 100, 0, "......"},
      {"nothing", 0, 1, 0, "......"},
  };
  const unsigned char source[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBuffer<unsigned char> buffer;
    ASSERT_TRUE(buffer.Allocate(6));
    std::memset(buffer.GetData(), '.', 6);
    EXPECT_EQ(buffer.CopyAt(source, c.length, c.offset), c.copied);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.GetData()), 6), c.expected);
  }
  // A buffer that was never allocated takes nothing.
  CBuffer<unsigned char> empty;
  EXPECT_EQ(empty.CopyAt(source, 3, 0), 0u);
}

// The text operations of a character buffer: a step each, applied in turn to one buffer, with
// the text and the size after it.
TEST(CBufferTest, TextOperations) {
  struct Step {
    const char* name;
    std::function<bool(CBuffer<char>&)> operation;
    bool result;
    const char* text;  // afterwards
    UINT minimumSize;
  };
  const char unterminated[] = {'x', 'y', 'z'};  // no NUL: read only as far as asked
  // The steps share one buffer in order, so each expected text includes what earlier steps left. A
  // null or empty text returns false and changes nothing; Append with a count stops at a NUL
  // first, so ".so" with 50 adds 3. Clear still leaves room for a NUL, hence size at least 1.
  const Step steps[] = {
      {"empty buffer", [](CBuffer<char>& b) { return b.GetLength() == 0 && *b.c_str() == '\0'; }, true, "", 0},
      {"append to an empty buffer", [](CBuffer<char>& b) { return b.Append("lib"); }, true, "lib", 4},
      {"append a missing text", [](CBuffer<char>& b) { return b.Append(nullptr); }, false, "lib", 4},
      {"append an empty text", [](CBuffer<char>& b) { return b.Append(""); }, false, "lib", 4},
      {"append part of a text", [](CBuffer<char>& b) { return b.Append("QVClntXYZ", 6); }, true, "libQVClnt", 10},
      {"append more than the text has", [](CBuffer<char>& b) { return b.Append(".so", 50); }, true,
       "libQVClnt.so", 13},
      {"append without a NUL", [&](CBuffer<char>& b) { return b.Append(unterminated, 3); }, true,
       "libQVClnt.soxyz", 16},
      {"append UTF-8", [](CBuffer<char>& b) { return b.Append("\xC3\xA9"); }, true, "libQVClnt.soxyz\xC3\xA9", 18},
      {"assign", [](CBuffer<char>& b) { return b.Assign("abc"); }, true, "abc", 4},
      {"assign nothing", [](CBuffer<char>& b) { return b.Assign(nullptr); }, false, "abc", 4},
      {"clear", [](CBuffer<char>& b) { return b.Clear(); }, true, "", 1},
      {"append after a clear", [](CBuffer<char>& b) { return b.Append("d"); }, true, "d", 2},
  };
  CBuffer<char> buffer;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.operation(buffer), step.result);
    EXPECT_EQ(std::string(buffer.c_str()), std::string(step.text));
    EXPECT_EQ(buffer.GetLength(), std::strlen(step.text));
    // minimumSize is the text plus its NUL, e.g. 13 for the 12 characters of "libQVClnt.so"; the
    // buffer may be larger.
    EXPECT_GE(buffer.GetSize(), step.minimumSize);
  }
}

// A text that fills the buffer to its last character grows it, keeping the text; a buffer whose
// last character is no NUL still has a length within its size.
TEST(CBufferTest, TextGrowsAndStaysWithinTheSize) {
  CBuffer<char> buffer;
  ASSERT_TRUE(buffer.Assign("abcd"));
  // Assign sizes exactly: 4 characters plus the NUL.
  EXPECT_EQ(buffer.GetSize(), 5u);
  ASSERT_TRUE(buffer.Append("e"));
  EXPECT_EQ(buffer.GetSize(), 4u + 1u + 1025u) << "the text and 1 KiB beyond the need";
  EXPECT_EQ(std::string(buffer.c_str()), "abcde");

  // Filling all 4 bytes with 'q' removes every NUL; GetLength must stop at the size instead of
  // reading past it.
  ASSERT_TRUE(buffer.Allocate(4));
  std::memset(buffer.GetData(), 'q', buffer.GetSize());
  EXPECT_EQ(buffer.GetLength(), buffer.GetSize());
}
