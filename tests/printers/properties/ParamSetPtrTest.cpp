#include <gtest/gtest.h>

#include <utility>

#include "printers/properties/ParamSetPtr.h"

using namespace Quorvane::QVAutolink::Protocol;

namespace {

// A set that tells when it is deleted.
class WatchedSet : public CParamSet {
 public:
  explicit WatchedSet(bool& deleted) : m_deleted(deleted) {}
  ~WatchedSet() override { m_deleted = true; }

 private:
  bool& m_deleted;
};

}  // namespace

// Only an owned set goes with its pointer; a move hands the set and its ownership on once.
TEST(ParamSetPtrTest, DeletesOnlyWhatItOwns) {
  for (bool owns : {true, false}) {
    SCOPED_TRACE(owns);
    bool deleted = false;
    auto* set = new WatchedSet(deleted);
    {
      CParamSetPtr first(set, owns);
      CParamSetPtr second(std::move(first));
      EXPECT_EQ(first.Get(), nullptr);
      CParamSetPtr third;
      third = std::move(second);
      EXPECT_EQ(third.Get(), set);
      EXPECT_EQ(third.Owns(), owns);
      EXPECT_FALSE(deleted);
    }
    EXPECT_EQ(deleted, owns);
    if (!owns) delete set;
  }
}
