/*
 * Checks CQVModVer, a record of client and component versions, through its XML form, its
 * description texts and Refresh. KnownRecord fills the fields one way so ToXml can be compared
 * byte for byte and read back with FromXmlText. Refresh reads the current process and takes its
 * viewer module and print-ticket version from static hooks set with SetRendererModule and
 * SetPrintTicketVersionReader. As these hooks are shared by every record, the tests set them
 * before Refresh and put the reader back to null afterwards.
 */
#include <gtest/gtest.h>

#include "foundation/modules/QVModVer.h"

namespace {

CQVModVer KnownRecord() {
  CQVModVer record;
  record.m_strClientVersion = "1.0.0.0";
  record.m_strViewerVersion = "2.1.0.5";
  record.m_strPrintTicketVersion = "3.0.1.2";
  record.m_nClientSpecifier = 3;
  record.m_nClientKind = CLIENTKIND_WINDOWS;
  return record;
}

}  // namespace

TEST(QVModVerTest, ClientInfoTextByteForByte) {
  std::string text;
  // Each element starts with CR LF and two spaces; the empty XPS viewer version writes no element
  // at all.
  KnownRecord().ToXml(text);
  EXPECT_EQ(text,
            "\r\n<ClientInfo>"
            "\r\n  <VerClient32>1.0.0.0</VerClient32>"
            "\r\n  <VerQVView>2.1.0.5</VerQVView>"
            "\r\n  <ClientSpecifier>3</ClientSpecifier>"
            "\r\n  <VerPrintTicketDLL>3.0.1.2</VerPrintTicketDLL>"
            "\r\n</ClientInfo>");

  CQVModVer back;
  ASSERT_TRUE(back.FromXmlText(text));
  EXPECT_EQ(back.m_strClientVersion, "1.0.0.0");
  EXPECT_EQ(back.m_strViewerVersion, "2.1.0.5");
  // The label is not in the XML; FromXmlText derives it from the element name VerQVView, with a
  // trailing space for the version to follow.
  EXPECT_EQ(back.m_strViewerLabel, "QVView.dll ");
  EXPECT_EQ(back.m_strPrintTicketVersion, "3.0.1.2");
  EXPECT_EQ(back.m_strXpsViewerVersion, "");
  EXPECT_EQ(back.m_nClientSpecifier, 3);
  EXPECT_EQ(back.m_nClientKind, CLIENTKIND_WINDOWS);
}

TEST(QVModVerTest, RefreshDescribesThisProcess) {
  // No renderer module, so the viewer version stays empty and its element is left out.
  CQVModVer::SetRendererModule(nullptr);
  CQVModVer record;
  record.Refresh();
  EXPECT_EQ(record.m_strClientVersion, QV_VERSION_STRING);
  EXPECT_EQ(record.m_nClientSpecifier, 3);
  EXPECT_EQ(record.m_nClientKind, CLIENTKIND_WINDOWS);
  EXPECT_EQ(record.m_strViewerVersion, "");
  std::string text;
  record.ToXml(text);
  std::string expected = std::string("\r\n<ClientInfo>\r\n  <VerClient32>") + QV_VERSION_STRING +
                         "</VerClient32>\r\n  <ClientSpecifier>3</ClientSpecifier>";
  // The print-ticket version depends on whatever reader hook is installed, so its element is
  // expected only when Refresh found one.
  if (!record.m_strPrintTicketVersion.empty()) {
    expected += "\r\n  <VerPrintTicketDLL>" + record.m_strPrintTicketVersion + "</VerPrintTicketDLL>";
  }
  EXPECT_EQ(text, expected + "\r\n</ClientInfo>");
  EXPECT_EQ(record.GetDescription(), std::string("Quorvane Client ") + QV_VERSION_STRING +
                                         " Service, TCP/IP");
}

namespace {

// Read by ReadVersion; a zero most significant word counts as no version, so the reader returns
// false.
DWORD g_versionMs = 0;
DWORD g_versionLs = 0;
bool ReadVersion(DWORD& ms, DWORD& ls) {
  ms = g_versionMs;
  ls = g_versionLs;
  return ms != 0;
}
bool ReadNothing(DWORD& ms, DWORD& ls) {
  ms = ls = 0;
  return false;
}

}  // namespace

// The print-ticket version is what the application's reader gives, its four 16-bit parts in
// order; nothing when there is no reader or it reads nothing.
TEST(QVModVerTest, RefreshNamesThePrintTicketVersionTheReaderGives) {
  CQVModVer record;
  CQVModVer::SetPrintTicketVersionReader(nullptr);
  record.Refresh();
  EXPECT_EQ(record.m_strPrintTicketVersion, "");
  CQVModVer::SetPrintTicketVersionReader(&ReadVersion);
  // Each DWORD holds two 16-bit parts, high half first: 0x00040005 is 4 and 5, 0xFFFE0007 is 65534
  // and 7, giving 4.5.65534.7.
  g_versionMs = 0x00040005;
  g_versionLs = 0xFFFE0007;
  record.Refresh();
  EXPECT_EQ(record.m_strPrintTicketVersion, "4.5.65534.7");
  EXPECT_EQ(record.GetPrintTicketDescription(), "RERaduzAdozud.dll 4.5.65534.7");
  // A reader that fails clears the version again.
  CQVModVer::SetPrintTicketVersionReader(&ReadNothing);
  record.Refresh();
  EXPECT_EQ(record.m_strPrintTicketVersion, "");
  // Reset so the process-wide hook does not reach later tests.
  CQVModVer::SetPrintTicketVersionReader(nullptr);
}

TEST(QVModVerTest, FromXmlRules) {
  struct Case {
    const char* text;
    BOOL ok;
    int kind;
    const char* client;
    int specifier;
    const char* viewerLabel;
  };
  // The root tag matches regardless of case; another root, a mismatched closing tag or empty text
  // fails. VerClientJAVA overrides VerClient32 and sets kind 1, a specifier that is no number
  // gives 0, and VerQVView95 names the label alone, while with VerQVView before it the label stays
  // QVView.dll.
  const Case cases[] = {
      {"<clientinfo><VerClient32>1.2</VerClient32></clientinfo>", TRUE, 3, "1.2", 0, ""},
      {"<Info><VerClient32>1.2</VerClient32></Info>", FALSE, 0, "", 0, ""},
      {"<ClientInfo><VerClient32>1</VerClient32><VerClientJAVA>9</VerClientJAVA></ClientInfo>",
       TRUE, 1, "9", 0, ""},
      {"<ClientInfo><ClientSpecifier>abc</ClientSpecifier></ClientInfo>", TRUE, 0, "", 0, ""},
      {"<ClientInfo><ClientSpecifier>12</ClientSpecifier><VerQVView95>1</VerQVView95></ClientInfo>",
       TRUE, 0, "", 12, "QVView95.dll "},
      {"<ClientInfo><VerQVView>2</VerQVView><VerQVView95>1</VerQVView95></ClientInfo>", TRUE, 0,
       "", 0, "QVView.dll "},
      {"<ClientInfo><VerClient32>1</VerClient32></Client>", FALSE, 0, "", 0, ""},
      {"", FALSE, 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CQVModVer record;
    // Set before parsing so every case, failed ones included, shows that FromXmlText resets them:
    // the specifier to 0 unless given, the print-ticket version to empty.
    record.m_nClientSpecifier = 7;
    record.m_strPrintTicketVersion = "old";
    EXPECT_EQ(record.FromXmlText(c.text), c.ok);
    EXPECT_EQ(record.m_nClientKind, c.kind);
    EXPECT_EQ(record.m_strClientVersion, c.client);
    EXPECT_EQ(record.m_nClientSpecifier, c.specifier);
    EXPECT_EQ(record.m_strViewerLabel, c.viewerLabel);
    EXPECT_EQ(record.m_strPrintTicketVersion, "");
  }
}

TEST(QVModVerTest, DescriptionTable) {
  struct Case {
    int kind;
    int specifier;
    const char* description;
  };
  // The text depends on kind and specifier together; kind 0 gives no description at all.
  const Case cases[] = {
      {3, 3, "Quorvane Client 5.1 Service, TCP/IP"},
      {3, 0, "Quorvane Client 5.1 Unknown type"},
      {3, 4, "Quorvane Client 5.1 virtual channel DLL unknown"},
      {3, 12, "Quorvane Client 5.1 ICA"},
      {1, 0x31, "Quorvane Client JAVA 5.1 TCP/IP, RDP, VMware\u00ae"},
      {2, 0x40, "Quorvane Client CE 5.1"},
      {0, 3, ""},
  };
  for (const Case& c : cases) {
    CQVModVer record;
    record.m_nClientKind = c.kind;
    record.m_nClientSpecifier = c.specifier;
    record.m_strClientVersion = "5.1";
    EXPECT_EQ(record.GetDescription(), c.description) << c.kind << "/" << c.specifier;
  }
}

TEST(QVModVerTest, ViewerAndPrintTicketDescriptions) {
  CQVModVer record;
  record.m_strXpsViewerLabel = "QVViewXPS.dll ";
  record.m_strXpsViewerVersion = "1.1";
  // With only the XPS viewer set the description is its label and version; with both, the main
  // viewer comes first, then a comma.
  EXPECT_EQ(record.GetViewerDescription(), "QVViewXPS.dll 1.1");
  record.m_strViewerLabel = "QVView.dll ";
  record.m_strViewerVersion = "2.2";
  EXPECT_EQ(record.GetViewerDescription(), "QVView.dll 2.2, QVViewXPS.dll 1.1");
  // An empty print-ticket version gives an empty description rather than a bare label.
  EXPECT_EQ(record.GetPrintTicketDescription(), "");
  record.m_strPrintTicketVersion = "3.3";
  EXPECT_EQ(record.GetPrintTicketDescription(), "RERaduzAdozud.dll 3.3");

  CQVModVer copy;
  copy = record;
  // Clear resets versions and the specifier but keeps the viewer label.
  copy.Clear();
  EXPECT_EQ(copy.m_strViewerLabel, "QVView.dll ");
  EXPECT_EQ(copy.m_strViewerVersion, "");
  EXPECT_EQ(copy.m_nClientSpecifier, 0);
}
