// CExternModul: an entry of the module list of the remote-configuration archive, which is always
// empty; the class exists so that such entries can be read and dropped.
#pragma once

#include <string>

class CExternModul {
 public:
  static constexpr int kSchema = 1;
  static constexpr const char* kClassName = "CExternModul";

  virtual ~CExternModul() = default;

  // The archive carries the second string first.
  std::string m_strFirst;
  std::string m_strSecond;
};
