// Test helper: damages one value of a settings store's file so that reading it fails while the
// values around it read as before.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace qvtest {

// Damages the settings store's file where the data of a value made of `marker` characters lies
// (the value must be long enough to need pages of its own: some thousands of characters): a page
// of the data's overflow chain is made to point past the end of the file, so that reading that
// value fails while the values around it read as before. False when no such page is found.
inline bool DamageValueData(const std::string& storeFile, char marker) {
  std::fstream file(storeFile, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 100) return false;
  const size_t pageSize = static_cast<unsigned char>(bytes[16]) << 8 | static_cast<unsigned char>(bytes[17]);
  for (size_t at = 0; pageSize > 0 && at + pageSize <= bytes.size(); at += pageSize) {
    // An overflow page: the number of the next one, then data; here the UTF-16 text of the marker.
    const std::string data = bytes.substr(at + 4, 32);
    if (std::count(data.begin(), data.end(), marker) != 16 || std::count(data.begin(), data.end(), '\0') != 16 ||
        bytes.compare(at, 4, std::string(4, '\0')) == 0) {
      continue;
    }
    bytes.replace(at, 4, std::string("\xFF\xFF\xFF\x00", 4));  // a page number past the end
    // A new change counter: the store's connection reads the file again instead of its cache.
    bytes[27] = static_cast<char>(bytes[27] + 1);
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
  }
  return false;
}

}  // namespace qvtest
