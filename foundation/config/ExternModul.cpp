/*
 * Stores the two strings second field first and reads them back in the same order.
 */
#include "foundation/config/ExternModul.h"

#include "foundation/archive/Archive.h"

bool CExternModul::Serialize(CArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteString(m_strSecond);
    archive.WriteString(m_strFirst);
    return true;
  }
  return archive.ReadString(m_strSecond) && archive.ReadString(m_strFirst);
}
