// CExternModul: a module record older writers could list in the configuration archive. This
// client never writes one; a read one is discarded.
#pragma once

#include <string>

class CArchive;

class CExternModul {
 public:
  static constexpr const char* kClassName = "CExternModul";
  static constexpr unsigned kSchema = 1;

  // The second string travels first.
  bool Serialize(CArchive& archive);

  std::string m_strFirst;
  std::string m_strSecond;
};
