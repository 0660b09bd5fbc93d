/*
 * Counts held bytes without a lock: a compare-exchange loop admits a reservation only while the
 * limit minus what is held covers it, so the sum cannot overflow.
 */
#include "jobs/protocol/JobMemoryBudget.h"

BOOL CJobMemoryBudget::TryReserve(std::size_t bytes) {
  std::size_t held = m_held.load();
  do {
    if (bytes > m_limit - held) {
      return FALSE;
    }
  } while (!m_held.compare_exchange_weak(held, held + bytes));
  return TRUE;
}

void CJobMemoryBudget::Release(std::size_t bytes) { m_held.fetch_sub(bytes); }
