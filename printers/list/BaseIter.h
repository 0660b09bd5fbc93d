// CBaseIter: the iterator base of the spooler's printers and of the stored printer entries.
// The loop of every user: Init; then First and Next until they yield FALSE. Get skips entries
// that do not qualify and leaves the index on the item it returned.
#pragma once

#include "platform/text/WinTypes.h"

template <typename T>
class CBaseIter {
 public:
  virtual ~CBaseIter() = default;
  virtual BOOL Init() = 0;
  virtual BOOL First(T* item) {
    if (item == nullptr || !IsValid()) {
      return FALSE;
    }
    m_index = 0;
    return Get(item);
  }
  virtual BOOL Next(T* item) {
    if (item == nullptr || !IsValid()) {
      return FALSE;
    }
    ++m_index;
    return Get(item);
  }
  virtual BOOL IsValid() = 0;
  virtual BOOL Get(T* item) = 0;

 protected:
  UINT m_index = 0;
};
