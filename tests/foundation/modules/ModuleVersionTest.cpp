/*
 * Checks module path and version lookup and CModuleFinder against the running test program and the
 * loaded C library. PathOf and ProgramDir turn the program module into its path and directory
 * through GetModuleFilePath. ScratchEntry puts a temporary file or directory in that directory, so
 * the finder has something real beside the program. The version checks derive their expected
 * packed and 64-bit values from QV_VERSION_STRING with ParseVersionString, so they hold for
 * whatever version is built.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/modules/ModuleFinder.h"
#include "foundation/modules/ModuleVersion.h"

namespace fs = std::filesystem;

namespace {

// The module's path, or empty when GetModuleFilePath fails.
std::string PathOf(HMODULE module) {
  Quorvane::System::Types::CBuffer<char> path;
  return GetModuleFilePath(module, path) ? std::string(path.GetData()) : std::string();
}

std::string ProgramDir() { return fs::path(PathOf(GetProgramModule())).parent_path(); }

// A file or directory in the program's directory, removed again at the end of the test.
struct ScratchEntry {
  // The process id in the name keeps concurrent runs from colliding; .so marks the file, .d the
  // directory, and the destructor removes either.
  explicit ScratchEntry(bool directory)
      : path(ProgramDir() + "/qv-finder-" + std::to_string(getpid()) + (directory ? ".d" : ".so")) {
    if (directory) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
  }
  ~ScratchEntry() { fs::remove(path); }
  std::string name() const { return fs::path(path).filename(); }
  std::string path;
};

}  // namespace

TEST(ModuleVersionTest, ProgramPathAndVersion) {
  // /proc/self/exe names the running binary, which GetModuleFilePath must give for the program
  // module.
  const std::string path = fs::read_symlink("/proc/self/exe").string();
  Quorvane::System::Types::CBuffer<char> buffer;
  ASSERT_TRUE(GetModuleFilePath(GetProgramModule(), buffer));
  EXPECT_EQ(buffer.GetSize(), path.size() + 1) << "the path and its NUL";
  EXPECT_EQ(std::string(buffer.GetData()), path);
  EXPECT_TRUE(fs::path(path).is_absolute());

  // No module: false, and the buffer holds nothing of what it held before.
  EXPECT_FALSE(GetModuleFilePath(nullptr, buffer));
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);

  int packed = -1;
  EXPECT_EQ(GetModuleVersionString(GetProgramModule(), &packed), QV_VERSION_STRING);
  unsigned v[4];
  ASSERT_TRUE(ParseVersionString(QV_VERSION_STRING, v));
  // The packed form puts the first two parts in the top two bytes and the third below, so 1.2.3
  // gives 0x01020003; the product version spaces the parts 32 and 16 bits apart, so 1.2.3 gives
  // 0x100020003.
  EXPECT_EQ(packed, static_cast<int>((v[0] & 0xFF) << 24 | (v[1] & 0xFF) << 16 | v[2]));
  EXPECT_EQ(GetModuleProductVersion(GetProgramModule()),
            (std::uint64_t{v[0]} << 32) | (std::uint64_t{v[1]} << 16) | v[2]);
}

TEST(ModuleVersionTest, MissingOrForeignModuleHasNoVersion) {
  int packed = -1;
  EXPECT_EQ(GetModuleVersionString(nullptr, &packed), "");
  EXPECT_EQ(packed, 0);
  EXPECT_EQ(GetModuleProductVersion(nullptr), 0u);

  // The C library is loaded already; it is not part of this installation.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::fopen), &info), 0);
  // RTLD_NOLOAD returns a handle only for a library already loaded; the dlclose below drops the
  // reference this adds.
  void* libc = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  // dli_fname may be a link, so the expected path is canonicalised.
  EXPECT_EQ(PathOf(libc), fs::canonical(info.dli_fname).string());
  EXPECT_EQ(GetModuleVersionString(libc, &packed), "");
  dlclose(libc);
}

TEST(ModuleVersionTest, VersionTextTable) {
  struct Case {
    const char* text;
    bool ok;
    unsigned v[4];
  };
  const Case cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}}, {"7.1", true, {7, 1, 0, 0}},
      {"x.1", false, {}},              {"1.2.3.4junk", false, {}},
  };
  for (const Case& c : cases) {
    // Seeded with 9s so a successful parse shows it wrote all four parts, with zero for missing
    // ones as in "7.1".
    unsigned v[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseVersionString(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<unsigned>(v, v + 4), std::vector<unsigned>(c.v, c.v + 4)) << c.text;
    }
  }
}

TEST(ModuleFinderTest, FindsOnlyRegularFilesBesideTheProgram) {
  ScratchEntry file(false);
  std::string out = "unchanged";
  // A regular file beside the program is found and given as its absolute path.
  CModuleFinder::Find(file.name(), out, GetProgramModule());
  EXPECT_EQ(out, file.path);
  EXPECT_TRUE(fs::path(out).is_absolute());

  ScratchEntry dir(true);
  CModuleFinder::Find(dir.name(), out, GetProgramModule());
  EXPECT_EQ(out, "");  // a directory of that name does not count, and no bare name comes back

  // A name with a directory part, an absolute path, a parent reference and an absent file each
  // clear out.
  for (const char* name : {"../bin/x.so", "/etc/passwd", "..", "missing-library.so"}) {
    out = "unchanged";
    CModuleFinder::Find(name, out, GetProgramModule());
    EXPECT_EQ(out, "") << name;
  }
  out = "unchanged";
  // An empty name leaves out untouched, unlike the failures above, which clear it.
  CModuleFinder::Find("", out, GetProgramModule());
  EXPECT_EQ(out, "unchanged");
}

TEST(ModuleFinderTest, NullModuleIsAnInvalidParameter) {
  std::string out;
  // A null module fails and sets ERROR_INVALID_PARAMETER, read back through GetLastError.
  EXPECT_FALSE(CModuleFinder::FindInModuleDirectory("x.so", out, nullptr));
  EXPECT_EQ(CModuleFinder::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  auto dirs = CModuleFinder::SearchDirectories();
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], ProgramDir());
  EXPECT_FALSE(CModuleFinder::FileExists(""));
}
