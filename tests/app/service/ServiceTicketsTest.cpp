// Advanced capabilities through the running service program: command 17's capability section for
// printers whose print tickets name finishing features.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/text/TextConv.h"
#include "support/PrivateCupsTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace {

using qvtest::CommandHeader;
using qvtest::ReadWholeFile;

// Request flags (the command's Parameter bits) of a full request, and of one that asks for the
// comment section and the staple group only.
constexpr uint32_t kFullRequest = 0x3FA;
constexpr uint32_t kStapleOnly = 0x82;

class ServiceTicketsTest : public qvtest::ServiceTest {
 protected:
  static std::string Ppd(const char* name) { return std::string(QV_TEST_SOURCE_DIR) + "/support/ppd/" + name; }

  // The advanced-capabilities section of the entry command 17 returns for `printer`, its items
  // separated by "|" (empty when no entry came back).
  std::string CapabilitySection(const char* printer, uint32_t flags) {
    const int fd = qvtest::ConnectLoopback(port, 10);
    if (fd < 0) return "no connection";
    std::string received = qvtest::ReceiveAtLeast(fd, 1);
    const std::string header = CommandHeader(printer, 17, 0, flags);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    received = qvtest::ReceiveAtLeast(fd, 2 + 4, received);
    if (received.size() < 6) return "no entry";
    const uint32_t length = static_cast<unsigned char>(received[2]) | static_cast<unsigned char>(received[3]) << 8 |
                            static_cast<unsigned char>(received[4]) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(received[5])) << 24;
    received = qvtest::ReceiveAtLeast(fd, 2 + 4 + length, received);
    close(fd);
    if (received.size() != 2 + 4 + length) return "short entry";
    const std::string entry = received.substr(2);
    std::u16string text;
    for (size_t i = 12; i + 1 < entry.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(entry[i]) | static_cast<unsigned char>(entry[i + 1]) << 8));
    }
    // Five sections end in two NULs each; the sixth is what remains.
    size_t pos = 0;
    for (int section = 0; section < 5; ++section) {
      while (pos + 1 < text.size() && !(text[pos] == 0 && text[pos + 1] == 0)) ++pos;
      pos += 2;
    }
    std::u16string caps = pos < text.size() ? text.substr(pos) : std::u16string();
    for (char16_t& c : caps) {
      if (c == 0) c = u'|';
    }
    return platform::Utf16ToUtf8(caps);
  }
};

}  // namespace

// The finishing printer's capabilities: n-up and its directions, stapling and punching from its
// finishings, binding from the project's definition of its driver's own option, secure print from
// its job password; the raw queue has none.
TEST_F(ServiceTicketsTest, CapabilitySectionsOfFinishingPlainAndRawPrinters) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("TK_Finishing", Ppd("qvtest-finishing.ppd")));
  ASSERT_TRUE(cups->AddPrinter("TK_Raw"));
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);

  ASSERT_TRUE(cups->SetDefault("TK_Finishing"));
  EXPECT_EQ(CapabilitySection("-1", kFullRequest),
            "12,23D|92,6F|A2,FF|32,11|22,5|52,12|40,1|50,1|20,0|10,0|30,2||")
      << DebugLog();
  // Only the staple group: the other groups and their parameters are gone.
  EXPECT_EQ(CapabilitySection("-1", kStapleOnly), "12,8|32,11|20,0||");

  ASSERT_TRUE(cups->SetDefault("TK_Raw"));
  EXPECT_EQ(CapabilitySection("-1", kFullRequest), "12,0||");
  StopService();
}

// "CustomMapperFile" names the driver's own staple option: its definition comes before the
// project's, so the staple group is read from that option and the project's binding is not used.
TEST_F(ServiceTicketsTest, CustomMapperFileNamesTheVendorsStapleOption) {
  QV_REQUIRE_PRIVATE_CUPS(cups);
  ASSERT_TRUE(cups->AddPrinter("TK_Custom", Ppd("qvtest-finishing.ppd")));
  ASSERT_TRUE(cups->SetDefault("TK_Custom"));
  const std::string custom = (dir / "custom.xml").string();
  std::ofstream(custom) << R"(<qv:printerdef DriverName="generic finishing laser">
  <qv:cap name="Staple">
    <qv:replacer name="Feature:JobStapleAllDocuments">ns0000:QVStapleLocation</qv:replacer>
    <qv:enumreplacer name="Options:JobStapleAllDocuments">
      <qv:enumvalue name="psk:None">ns0000:Off</qv:enumvalue>
      <qv:enumvalue name="psk:SaddleStitch">ns0000:TopLeft</qv:enumvalue>
      <qv:enumvalue name="psk:StapleDualTop">ns0000:DualLeft</qv:enumvalue>
    </qv:enumreplacer>
  </qv:cap>
</qv:printerdef>
)";
  SetValue("BoundIPs", "REG_MULTI_SZ", "127.0.0.1");
  SetValue("CustomMapperFile", "REG_SZ", custom);
  EnableDebugLog();
  ASSERT_TRUE(StartService()) << ReadWholeFile(log);
  EXPECT_EQ(CapabilitySection("-1", kFullRequest), "12,22D|92,6F|A2,FF|22,5|32,140|40,1|50,1|10,0|20,0||")
      << DebugLog();
  StopService();
}
