#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "channel_library/connections/VCChunks.h"
#include "channel_library/connections/VCConn.h"
#include "channel_library/connections/VCConnTable.h"

namespace {

std::vector<UINT> ReadSizes(CVCConn& conn, UINT size, int reads) {
  std::vector<UINT> sizes;
  std::vector<BYTE> buffer(size + 1);
  for (int i = 0; i < reads; ++i) {
    UINT received = 99;
    EXPECT_EQ(conn.Read(buffer.data(), size, &received), 0);
    sizes.push_back(received);
  }
  return sizes;
}

// Replies are read a part at a time and never joined; a read of size 0 takes nothing.
TEST(VCConnTest, RepliesAreReadOneBlockAtATime) {
  CVCConn conn;
  const std::vector<BYTE> hundred(100, 0x41);
  ASSERT_EQ(conn.Enqueue(hundred.data(), 100), 0);
  EXPECT_EQ(ReadSizes(conn, 0, 1), std::vector<UINT>{0});
  EXPECT_EQ(ReadSizes(conn, 30, 5), (std::vector<UINT>{30, 30, 30, 10, 0}));

  const BYTE first[] = {1, 2, 3};
  const BYTE second[] = {4, 5};
  ASSERT_EQ(conn.Enqueue(first, 3), 0);
  ASSERT_EQ(conn.Enqueue(second, 2), 0);
  BYTE buffer[1000];
  UINT received = 0;
  ASSERT_EQ(conn.Read(buffer, sizeof buffer, &received), 0);
  EXPECT_EQ(std::string(buffer, buffer + received), std::string("\x01\x02\x03"));
  ASSERT_EQ(conn.Read(buffer, sizeof buffer, &received), 0);
  EXPECT_EQ(std::string(buffer, buffer + received), std::string("\x04\x05"));

  EXPECT_EQ(conn.Read(nullptr, 10, &received), -1);
  EXPECT_EQ(conn.Read(buffer, 10, nullptr), -1);
}

// An open queues the start byte; a second open throws the old engine's unread replies away, and so
// does a close; a closed connection takes no data and reads nothing.
TEST(VCConnTest, OpenReopenAndClose) {
  CVCConn conn;
  const CClientContext context;
  BYTE data[] = {0x10, 0x11};
  EXPECT_EQ(conn.Write(2, data), -1);
  ASSERT_EQ(conn.Open(context), 0);
  ASSERT_EQ(conn.Enqueue(data, 2), 0);
  ASSERT_EQ(conn.Open(context), 0);
  BYTE buffer[16];
  UINT received = 0;
  ASSERT_EQ(conn.Read(buffer, sizeof buffer, &received), 0);
  EXPECT_EQ(std::string(buffer, buffer + received), std::string(1, '\0'));
  ASSERT_EQ(conn.Read(buffer, sizeof buffer, &received), 0);
  EXPECT_EQ(received, 0u) << "the first engine's reply went with it";
  EXPECT_EQ(conn.Write(2, data), 0);
  // Replies the host never read go with the connection: the next connection of the id, read
  // before its open is handled, must not see them.
  ASSERT_EQ(conn.Enqueue(data, 2), 0);
  conn.Close();
  ASSERT_EQ(conn.Read(buffer, sizeof buffer, &received), 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(conn.Write(2, data), -1);
}

// Ids: lowest free first, one more when all are taken, free again when closed or released.
TEST(VCConnTableTest, IdsAreReusedLowestFirst) {
  CVCConnTable table;
  ASSERT_TRUE(table.Init());
  EXPECT_NE(table.FindConnection(1), nullptr);
  EXPECT_EQ(table.FindConnection(2), nullptr);
  EXPECT_EQ(table.AllocConnectionId(), 1u);
  EXPECT_EQ(table.AllocConnectionId(), 2u);
  EXPECT_EQ(table.AllocConnectionId(), 3u);
  table.CloseConnection(2);
  EXPECT_FALSE(table.IsAllocated(2));
  EXPECT_EQ(table.AllocConnectionId(), 2u);
  table.ReleaseConnectionId(3);
  EXPECT_EQ(table.AllocConnectionId(), 3u);
  EXPECT_EQ(table.AllocConnectionId(), 4u);
  table.Shutdown();
  EXPECT_EQ(table.FindConnection(1), nullptr);
  EXPECT_FALSE(table.IsAllocated(1));
}

TEST(VCChunksTest, BlocksReachTheEngineInChunksOf512) {
  const std::pair<std::size_t, std::vector<UINT>> cases[] = {
      {1, {1}}, {512, {512}}, {513, {512, 1}}, {1300, {512, 512, 276}}, {0, {}}};
  for (const auto& [size, expected] : cases) {
    SCOPED_TRACE(size);
    std::vector<UINT> chunks;
    std::size_t next = 0;
    ForEachChunk(size, 512, [&](std::size_t offset, UINT length) {
      EXPECT_EQ(offset, next);
      next += length;
      chunks.push_back(length);
      return true;
    });
    EXPECT_EQ(chunks, expected);
  }
}

}  // namespace
