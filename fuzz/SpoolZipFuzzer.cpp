// Feeds arbitrary bytes as a received spool archive to the extraction of command 1's print-out:
// whatever the archive's headers claim, nothing is read or written outside its buffers and the
// extraction stays within its bound.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "jobs/output/SpoolZip.h"

namespace {

constexpr std::uint64_t kLimit = 64 << 10;

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qv-spoolzip-fuzz-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path archive = WorkDir() / "spool.zip";
  const std::filesystem::path output = WorkDir() / "entry.out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  SpoolExtractBounds bounds;
  bounds.maxBytes = kLimit;
  if (ExtractZipFile(output.string(), archive.string(), bounds) == 1 &&
      std::filesystem::file_size(output) > kLimit)
    abort();
  return 0;
}
