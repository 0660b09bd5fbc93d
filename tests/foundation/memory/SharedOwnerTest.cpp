#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/memory/Buffer.h"
#include "foundation/memory/SharedOwner.h"

using namespace Quorvane::System::Types;

namespace {

struct Counted {
  explicit Counted(int* deletions) : m_deletions(deletions) {}
  virtual ~Counted() { ++*m_deletions; }
  int* m_deletions;
};

int g_closed = 0;
void CloseFake(int) { ++g_closed; }

}  // namespace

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
  a.Attach(object);
  EXPECT_EQ(deletions, 0);
  CClassPtr<Counted> b(a);
  b = a;
  a = b;
  b.Attach(object);
  EXPECT_EQ(deletions, 0);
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
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(CWinHandleTest, ZeroAndMinusOneAreNoHandle) {
  g_closed = 0;
  {
    CWinHandle<int, CloseFake> zero(0);
    CWinHandle<int, CloseFake> none;
    EXPECT_FALSE(zero.IsValid());
    zero.Release();
    EXPECT_EQ(zero.GetHandle(), -1);
  }
  EXPECT_EQ(g_closed, 0);
  {
    CWinHandle<int, CloseFake> h(7);
    CWinHandle<int, CloseFake> copy(h);
    h.Release();
    EXPECT_EQ(g_closed, 0);
  }
  EXPECT_EQ(g_closed, 1);
}

TEST(CBufferTest, AllocateResizeAndCopy) {
  CBuffer<unsigned char> buffer;
  EXPECT_FALSE(buffer.Allocate(0));
  ASSERT_TRUE(buffer.Allocate(4));
  for (int i = 0; i < 4; ++i) {
    buffer.GetData()[i] = static_cast<unsigned char>(i + 1);
  }
  EXPECT_FALSE(buffer.Allocate(0));
  EXPECT_EQ(buffer.GetData()[3], 4);

  ASSERT_TRUE(buffer.Resize(10, true));
  const unsigned char expected[10] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(buffer.GetSize(), 10u);
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), expected, 10));

  ASSERT_TRUE(buffer.Resize(2, true));
  ASSERT_TRUE(buffer.Resize(10, true));
  const unsigned char cut[10] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), cut, 10));

  ASSERT_TRUE(buffer.Allocate(3));
  EXPECT_EQ(buffer.GetCapacity(), 10u);
  EXPECT_EQ(0, std::memcmp(buffer.GetData(), expected + 4, 3));

  CBuffer<unsigned char> copy;
  copy.Copy(buffer);
  EXPECT_EQ(copy.GetSize(), 3u);
  EXPECT_NE(copy.GetData(), buffer.GetData());

  ASSERT_TRUE(buffer.Resize(0, true));
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 10u);
  copy.Copy(buffer);
  EXPECT_EQ(copy.GetSize(), 0u);
  EXPECT_EQ(copy.GetData(), nullptr);
}
