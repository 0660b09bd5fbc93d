#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory/SharedOwner.h"

using namespace Quorvane::System::Types;

namespace {

struct Counted {
  explicit Counted(int* deletions) : m_deletions(deletions) {}
  virtual ~Counted() { ++*m_deletions; }
  int* m_deletions;
};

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
