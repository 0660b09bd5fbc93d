/*
 * Checks CBitfield through its raw DWORD words: new bits start clear after growth, writes outside
 * the size are refused, and ids map to bits counted from 1.
 */
#include <gtest/gtest.h>

#include "printers/list/Bitfield.h"

TEST(CBitfieldTest, GrowingClearsNewBitsAndBitsLeftFromAShrink) {
  CBitfield set;
  ASSERT_TRUE(set.SetSize(33));
  EXPECT_EQ(set.GetData()[0], 0u);
  EXPECT_EQ(set.GetData()[1], 0u);

  for (UINT bit = 0; bit < 33; ++bit) {
    ASSERT_TRUE(set.Set(bit));
  }
  ASSERT_TRUE(set.SetSize(10));
  // Bits 10 to 32 were set before the shrink and must read clear after growing to 40.
  ASSERT_TRUE(set.SetSize(40));
  for (UINT bit = 0; bit < 40; ++bit) {
    EXPECT_EQ(set.IsSet(bit), bit < 10 ? TRUE : FALSE) << bit;
  }
}

TEST(CBitfieldTest, NeverWritesOutsideItsBits) {
  CBitfield set;
  EXPECT_FALSE(set.Set(0));  // no bits at all
  ASSERT_TRUE(set.SetSize(5));
  EXPECT_FALSE(set.Set(5));
  EXPECT_FALSE(set.Clear(31));
  EXPECT_FALSE(set.IsSet(31));
  EXPECT_EQ(set.GetData()[0], 0u);  // bits 5..31 of the DWORD stay untouched

  EXPECT_FALSE(set.MarkId(0));
  EXPECT_FALSE(set.MarkId(-3));
  EXPECT_FALSE(set.IsIdSet(0));
}

TEST(CBitfieldTest, MarkIdGrowsToTheIdAndIdNIsBitNMinusOne) {
  CBitfield set;
  ASSERT_TRUE(set.MarkId(70));
  EXPECT_EQ(set.GetSize(), 70u);
  EXPECT_TRUE(set.IsSet(69));
  EXPECT_TRUE(set.IsIdSet(70));
  EXPECT_FALSE(set.IsIdSet(71));
  // Id 70 is bit 69, which lies in word 2 (69 / 32) at position 69 - 64 = 5.
  EXPECT_EQ(set.GetData()[2], 1u << 5);
  EXPECT_TRUE(set.UnmarkId(70));
  EXPECT_FALSE(set.IsIdSet(70));
}
