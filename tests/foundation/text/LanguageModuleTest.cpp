/*
 * Checks how LoadLanguageModule picks a language file beside the test program and how
 * LoadResString falls back to built-in texts. The fixture derives a file prefix from the program's
 * own path, writes "<prefix><suffix>.lng" files with a version line and text 57685, and sets
 * "Lang" values in the temporary store. TearDown deletes every file it wrote. Chosen loads a table
 * and reads back that one text, so each expectation names the file that was picked, or "built-in"
 * when none was.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/text/LanguageModule.h"
#include "platform/store/Registry.h"
#include "platform/text/TextConv.h"
#include "support/TempRegistryTestSupport.h"

namespace fs = std::filesystem;

namespace {

class LanguageModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    Quorvane::System::Types::CBuffer<char> path;
    ASSERT_TRUE(GetModuleFilePath(GetProgramModule(), path));
    const fs::path program(path.GetData());
    // parent_path() / stem() drops only the extension: a program at d/t.x gives the prefix d/t.
    m_prefix = (program.parent_path() / program.stem()).string();
  }
  void TearDown() override {
    for (const std::string& path : m_files) {
      fs::remove(path);
    }
  }
  // A language file "<program><suffix>.lng" with one text (number 57685).
  void WriteModule(const std::string& suffix, const std::string& version, const std::string& text) {
    std::string path = m_prefix + suffix + ".lng";
    // A comment line, a tab-separated version line, then number and text; writing the same suffix
    // again overwrites the file.
    std::ofstream(path) << "# test\nversion\t" << version << "\n57685\t" << text << "\n";
    m_files.push_back(path);
  }
  void SetLang(HKEY root, const char* path, DWORD type, const std::string& code) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(root, path, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // A REG_DWORD Lang gets four bytes of \1 whatever code says, which gives a value of the wrong
    // type; strings are stored as UTF-16.
    std::string bytes = type == REG_DWORD ? std::string(4, '\1') : platform::Utf8ToUtf16LeBytes(code);
    platform::RegSetValueEx(key, "Lang", type, reinterpret_cast<const BYTE*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    platform::RegCloseKey(key);
  }
  // The text of the module that LoadLanguageModule chose, or "built-in".
  std::string Chosen(bool* loaded = nullptr) {
    std::unique_ptr<CStringTable> table;
    bool result = LoadLanguageModule(GetProgramModule(), &table, "Client");
    if (loaded != nullptr) {
      *loaded = result;
    }
    // A true result must come with a table, and false with none.
    EXPECT_EQ(result, table != nullptr);
    return table != nullptr ? *table->Find(57685) : "built-in";
  }

  qvtest::TempRegistry m_registry;
  std::string m_prefix;
  std::vector<std::string> m_files;
};

}  // namespace

// One test: the language files beside the program are shared by every test process.
TEST_F(LanguageModuleTest, ChoiceOfKeysFilesAndVersions) {
  const std::string version = QV_VERSION_STRING;
  bool loaded = true;
  // Without .lng files nothing loads and the result is false.
  EXPECT_EQ(Chosen(&loaded), "built-in");
  EXPECT_FALSE(loaded);

  WriteModule("DEU", version, "Deutsch");
  WriteModule("FRA", version, "Fran\u00e7ais");
  WriteModule("loc", version, "Lokal");
  // Without any Lang value, the "loc" file is the one taken.
  EXPECT_EQ(Chosen(), "Lokal");  // no "Lang" anywhere

  SetLang(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane", REG_SZ, "FRA");
  EXPECT_EQ(Chosen(), "Fran\u00e7ais");
  SetLang(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvane\\Client", REG_SZ, "DEU");
  EXPECT_EQ(Chosen(), "Deutsch");  // the Client key comes before the company key

  // None of the three unusable Lang values below changes the choice, which stays with DEU.
  SetLang(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane\\Client", REG_SZ, "DEUTS");  // too long
  EXPECT_EQ(Chosen(), "Deutsch");
  SetLang(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane\\Client", REG_DWORD, "");
  EXPECT_EQ(Chosen(), "Deutsch");
  SetLang(HKEY_CURRENT_USER, "SOFTWARE\\Quorvane\\Client", REG_SZ, "../x");  // not letters
  EXPECT_EQ(Chosen(), "Deutsch");

  // Only a module of the same build is taken.
  unsigned v[4];
  ASSERT_TRUE(ParseVersionString(QV_VERSION_STRING, v));
  // otherBuild raises the third part of the version, otherRevision the fourth.
  const std::string otherBuild = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                                 std::to_string(v[2] + 1) + "." + std::to_string(v[3]);
  const std::string otherRevision = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                                    std::to_string(v[2]) + "." + std::to_string(v[3] + 7);
  WriteModule("DEU", otherBuild, "Deutsch");
  WriteModule("loc", otherRevision, "Lokal");
  // DEU of another build is passed over, and loc, which differs only in the fourth part, is taken.
  EXPECT_EQ(Chosen(), "Lokal");
  WriteModule("loc", "not a version", "Lokal");
  // With loc's version unreadable nothing loads; FRA, still of this build, is not tried in its
  // place.
  EXPECT_EQ(Chosen(&loaded), "built-in");
  EXPECT_FALSE(loaded);
}

TEST(StringTableTest, LanguageTextsWithBuiltInFallback) {
  EXPECT_EQ(LoadResString(57685), "Quorvane Client");
  EXPECT_EQ(LoadResString(999999), "");
  auto table = std::make_unique<CStringTable>();
  table->Set(57685, "Client\tmit\nZeilen");
  SetLanguageStrings(std::move(table));
  EXPECT_EQ(LoadResString(57685), "Client\tmit\nZeilen");
  // The table has no text 67, so LoadResString falls back to the built-in one.
  EXPECT_EQ(LoadResString(67), "TCP/IP");
  SetLanguageStrings(nullptr);
  EXPECT_EQ(LoadResString(57685), "Quorvane Client");

  const std::string path = testing::TempDir() + "/qv-strings.lng";
  std::ofstream(path) << "version\t1.2.3.4\r\n12\tline\\none\\\\two\r\nbad line\nx\tno number\n";
  CStringTable loaded;
  ASSERT_TRUE(loaded.LoadFile(path));
  EXPECT_EQ(loaded.GetVersion(), "1.2.3.4");
  ASSERT_NE(loaded.Find(12), nullptr);
  EXPECT_EQ(*loaded.Find(12), "line\none\\two");
  std::ofstream(path) << "12\tno version\n";
  // A file without a version line is refused, as is a file that does not exist.
  EXPECT_FALSE(loaded.LoadFile(path));
  EXPECT_FALSE(loaded.LoadFile(path + ".missing"));
  std::filesystem::remove(path);
}
