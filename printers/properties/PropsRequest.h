// PropsRequest: the ten one-byte flags (0 or 1) of a printer-property request, filled from the
// server's request bits.
#pragma once

#include "platform/text/WinTypes.h"

struct PropsRequest {
  BYTE EmptyProps = 0;   // no printer data: trays, papers and resolutions sent empty
  BYTE Comments = 0;     // the comment and location section
  BYTE Color = 0;        // the colour section
  BYTE CapBit2 = 0;      // capability bit 0x2
  BYTE SecurePrint = 0;  // capability bit 0x1
  BYTE Punch = 0;
  BYTE Staple = 0;
  BYTE Bind = 0;
  BYTE NUp = 0;
  BYTE ZippedPpd = 0;  // the zipped PPD instead of the properties entry

  BYTE& operator[](int i) { return reinterpret_cast<BYTE*>(this)[i]; }
  BYTE operator[](int i) const { return reinterpret_cast<const BYTE*>(this)[i]; }

  // Asks for everything: the entry is sent whole.
  static PropsRequest Full() {
    PropsRequest r;
    for (int i = 1; i <= 8; ++i) r[i] = 1;
    return r;
  }
  // Asks only for the empty entry.
  static PropsRequest Empty() {
    PropsRequest r;
    r.EmptyProps = 1;
    return r;
  }
};

static_assert(sizeof(PropsRequest) == 10, "ten one-byte flags");
