// The standard paper numbers of device modes, with the names PPD files and IPP media names give
// those sizes and their dimensions. A paper is found by its name first, then by its size.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/text/WinTypes.h"

namespace platform {

struct StandardPaper {
  std::int16_t id;
  const char* ppdName;  // the PPD's standard name (PageSize choice)
  const char* pwgName;  // the IPP media name, or nullptr where it has none of its own
  LONG width;           // tenths of a millimetre, as the device mode measures the sheet
  LONG height;
  bool bySize;  // a sheet of these dimensions and an unknown name gets this number
};

// How far a sheet's sides may be from a standard size's (tenths of a millimetre): a PPD gives
// sizes in whole points, so a millimetre size is off by up to 0.2 mm.
constexpr LONG kPaperSizeTolerance = 10;

// The standard paper named `name` (a PPD name, case-insensitive, or an IPP media name) whose
// size is that of the sheet, or else the standard paper of the sheet's size in the same
// orientation. nullptr when there is none. `width` and `height` in tenths of a millimetre.
const StandardPaper* FindStandardPaper(std::string_view name, LONG width, LONG height);

}  // namespace platform
