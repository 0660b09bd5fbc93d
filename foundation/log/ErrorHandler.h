// CErrorHandler: keeps the last error code of the object that derives from it.
#pragma once

#include "platform/text/WinTypes.h"

class CErrorHandler {
 public:
  virtual ~CErrorHandler() = default;
  virtual UINT GetLastError() const { return m_lastError; }
  virtual void SetLastError(UINT error) { m_lastError = error; }

 private:
  UINT m_lastError = 0;
};
