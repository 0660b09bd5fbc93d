// CBitfield: a growable set of bits; ID n of a printer (or a connection) is bit n - 1.
// Bits at or beyond the bit count count as clear and are never written.
#pragma once

#include "platform/text/WinTypes.h"

class CBitfield {
 public:
  CBitfield() = default;
  virtual ~CBitfield();
  CBitfield(const CBitfield&) = delete;
  CBitfield& operator=(const CBitfield&) = delete;

  // Sets the bit count. Growing clears every bit from the old count up to the new one (also bits
  // left over from an earlier shrink); shrinking never frees memory. FALSE when the array cannot
  // grow: the set is then unchanged.
  BOOL SetSize(UINT bits);
  UINT GetSize() const { return m_bits; }
  const DWORD* GetData() const { return m_data; }

  BOOL IsSet(UINT bit) const;
  // FALSE (nothing written) for a bit at or beyond the bit count.
  BOOL Set(UINT bit);
  BOOL Clear(UINT bit);
  // Clears every DWORD in use.
  void ClearAll();

  // ID n is bit n - 1; IDs below 1 are never in the set.
  BOOL IsIdSet(int id) const { return id >= 1 && IsSet(static_cast<UINT>(id) - 1); }
  // Marks an ID, growing the set to `id` bits when it lies beyond. FALSE for an ID below 1 or a
  // failed growth.
  BOOL MarkId(int id);
  BOOL UnmarkId(int id) { return id >= 1 && Clear(static_cast<UINT>(id) - 1); }

 private:
  UINT m_bits = 0;
  UINT m_dwords = 0;
  UINT m_allocated = 0;
  DWORD* m_data = nullptr;
};
