/*
 * Keeps bits in an array of 32-bit words that only grows; the used word count follows the bit
 * count, and bit and ID calls refuse positions at or beyond it.
 */
#include "printers/list/Bitfield.h"

#include <algorithm>
#include <new>

CBitfield::~CBitfield() { delete[] m_data; }

BOOL CBitfield::SetSize(UINT bits) {
  // Rounds up to whole words: 33 bits need 2 words, 32 need 1.
  const UINT needed = bits / 32 + (bits % 32 != 0 ? 1 : 0);
  if (needed > m_allocated) {
    auto* grown = new (std::nothrow) DWORD[needed];
    if (grown == nullptr) {
      return FALSE;
    }
    std::copy_n(m_data, m_dwords, grown);
    std::fill(grown + m_dwords, grown + needed, 0u);
    delete[] m_data;
    m_data = grown;
    m_allocated = needed;
  }
  if (bits > m_bits) {
    // Growing within the allocation clears leftover words and the stale high bits of the old last
    // word: from 40 to 70 bits, word 2 is zeroed and word 1 is masked to its low 8 bits.
    std::fill(m_data + m_dwords, m_data + needed, 0u);
    const UINT used = m_bits % 32;
    if (used != 0) {
      m_data[m_bits / 32] &= (1u << used) - 1u;
    }
  }
  m_bits = bits;
  m_dwords = needed;
  return TRUE;
}

BOOL CBitfield::IsSet(UINT bit) const {
  if (bit >= m_bits) {
    return FALSE;
  }
  return (m_data[bit / 32] >> (bit % 32)) & 1u ? TRUE : FALSE;
}

BOOL CBitfield::Set(UINT bit) {
  if (bit >= m_bits) {
    return FALSE;
  }
  m_data[bit / 32] |= 1u << (bit % 32);
  return TRUE;
}

BOOL CBitfield::Clear(UINT bit) {
  if (bit >= m_bits) {
    return FALSE;
  }
  m_data[bit / 32] &= ~(1u << (bit % 32));
  return TRUE;
}

void CBitfield::ClearAll() { std::fill(m_data, m_data + m_dwords, 0u); }

BOOL CBitfield::MarkId(int id) {
  if (id < 1) {
    return FALSE;
  }
  // ID 5 in a 3-bit set grows it to 5 bits, then sets bit 4.
  if (static_cast<UINT>(id) > m_bits && !SetSize(static_cast<UINT>(id))) {
    return FALSE;
  }
  return Set(static_cast<UINT>(id) - 1);
}
