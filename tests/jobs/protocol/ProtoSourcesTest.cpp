// The engine over the live configuration: the first byte, mobile mode and the queried values.
#include <gtest/gtest.h>

#include "support/ProtoTestSupport.h"
#include "foundation/FullConfiguration.h"
#include "jobs/protocol/ProtoSources.h"

using namespace prototest;

TEST(ProtoSourcesTest, LiveConfigurationDrivesTheEngine) {
  CFullConfiguration config(nullptr, nullptr);
  config.m_nPacketSize = 32768;
  config.m_nBandwidth = 64000;
  config.m_nBillingID = 12;
  // The loop changes config after this source is built, so each case's result comes from the
  // fields set for that case.
  CProtoConfiguration source(config);
  struct Case {
    int connMode;
    BOOL mobileOpt;
    Bytes ack0;
    int printerId;
  };
  // Only connection-service mode with MobileOpt set turns the first ack byte to 0x80 and opens
  // printer -1 instead of the requested 3.
  const Case cases[] = {
      {0, TRUE, Ack({0}), 3},              // MobileOpt counts only in connection-service mode
      {MODE_CONNSVC, FALSE, Ack({0}), 3},
      {MODE_CONNSVC, TRUE, Ack({0x80}), -1},
  };
  for (const Case& c : cases) {
    // The trace label is connMode * 2 + mobileOpt, so the first case shows as 1.
    SCOPED_TRACE(c.connMode * 2 + c.mobileOpt);
    config.m_ConnInfo.m_nConnMode = c.connMode;
    config.m_bMobileOpt = c.mobileOpt;
    ProtoHarness harness;
    harness.env.config = &source;
    harness.Connect();
    EXPECT_EQ(harness.ack0, c.ack0);
    harness.comm->Feed(Header(7, 2, "3"));
    harness.comm->Feed(Packet(0, "x"));
    ASSERT_EQ(harness.print.opens.size(), 1u);
    EXPECT_EQ(harness.print.opens[0].printerID, c.printerId);
  }
  ProtoHarness harness;
  harness.env.config = &source;
  // Commands 8, 9 and 12 answer with the packet size, bandwidth and billing ID set above, each as
  // Le32 after an ack of 1.
  for (auto [command, value] : {std::pair<DWORD, DWORD>{8, 32768}, {9, 64000}, {12, 12}}) {
    harness.Connect();
    harness.comm->Feed(Header(command));
    EXPECT_EQ(harness.comm->Take(), Ack({1}) + Le32(value)) << command;
  }
}
