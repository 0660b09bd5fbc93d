// `cmake --install` installs the desktop side like a desktop program: the desktop program, the
// in-process library, the settings launcher and the ICA plug-in side by side with links where a
// user and a host find them, a menu entry and an autostart entry that pass the desktop-entry check
// and start the installed program, its icon and its manual page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/ProcessTestSupport.h"
#include "support/ScreenshotTestSupport.h"
#include "support/ServiceTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The value of `key` in a desktop entry's text; empty when it has none.
std::string EntryValue(const std::string& entry, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  const std::size_t at = ("\n" + entry).find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + prefix.size() - 1;
  return entry.substr(begin, entry.find('\n', begin) - begin);
}

}  // namespace

TEST(DesktopInstallTest, InstalledLikeADesktopProgram) {
  const fs::path dir = fs::temp_directory_path() / ("qvdeskinstall-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(proctest::Shell("cmake --install '" + std::string(QV_BINARY_DIR) + "' --prefix '" + prefix.string() +
                            "' > '" + (dir / "install.txt").string() + "' 2>&1"),
            0)
      << qvtest::ReadWholeFile(dir / "install.txt");

  // The four files beside the renderer, where the plug-in and the library look for each other.
  const fs::path programs = prefix / "libexec/quorvane";
  for (const char* file : {"qvnclnt32", "libQVClnt.so", "libQVClnICA.so", "libQVView.so"})
    EXPECT_TRUE(fs::is_regular_file(programs / file)) << file;
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/qvcsetup"));
  // A user starts the program from bin; a host loads the libraries from the library directory.
  const struct {
    const char* link;
    const char* target;
  } links[] = {{"bin/qvnclnt32", "qvnclnt32"}, {"lib/libQVClnt.so", "libQVClnt.so"}, {"lib/libQVClnICA.so", "libQVClnICA.so"}};
  for (const auto& link : links) {
    SCOPED_TRACE(link.link);
    EXPECT_TRUE(fs::is_symlink(prefix / link.link));
    EXPECT_TRUE(fs::equivalent(prefix / link.link, programs / link.target));
  }

  // The menu entry and the autostart entry start the installed program with its icon.
  for (const char* entry : {"share/applications/qvnclnt32.desktop", "etc/xdg/autostart/qvnclnt32.desktop"}) {
    SCOPED_TRACE(entry);
    const std::string text = qvtest::ReadWholeFile(prefix / entry);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(EntryValue(text, "Exec"), (prefix / "bin/qvnclnt32").string());
    EXPECT_EQ(EntryValue(text, "Icon"), "qvnclnt32");
    EXPECT_EQ(EntryValue(text, "Name"), "Quorvane Client");
    if (!shottest::OnPath("desktop-file-validate")) {
      ADD_FAILURE() << "desktop-file-validate is not installed (tools/install-deps.sh installs it)";
      continue;
    }
    const fs::path report = dir / "validate.txt";
    EXPECT_EQ(proctest::Shell("desktop-file-validate '" + (prefix / entry).string() + "' > '" + report.string() +
                              "' 2>&1"),
              0)
        << qvtest::ReadWholeFile(report);
    EXPECT_EQ(qvtest::ReadWholeFile(report), "");
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/qvnclnt32.svg"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1/qvnclnt32.1"));
  fs::remove_all(dir);
}
