/*
 * Checks the byte layout of query replies: a printer status record built from two 32-bit values,
 * and a single 32-bit value written little-endian.
 */
#include "jobs/replies/QueryReplies.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(QueryReplies, StatusRecordLayout) {
  const std::vector<BYTE> expected = {14, 0, 0, 0, 0x80, 0x00, 0x40, 0x00, 0x04, 0x03, 0x02, 0x81, 0xFF, 0xFF};
  EXPECT_EQ(BuildPrinterStatusRecord(0x00400080u, 0x81020304u), expected);
}

TEST(QueryReplies, U32ValueIsLittleEndian) {
  EXPECT_EQ(BuildU32Reply(0x12345678u), (std::vector<BYTE>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(BuildU32Reply(0), (std::vector<BYTE>{0, 0, 0, 0}));
}

}  // namespace
