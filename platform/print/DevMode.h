// The printer settings record (device mode) with the exact byte layout peers expect: 220 bytes of
// public fields, then dmDriverExtra bytes of driver data. Integers are little-endian on the wire,
// which is the host order on every machine the client runs on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/text/WinTypes.h"

// The public part of the device mode, copied to and from the wire byte for byte; every field falls
// on its natural alignment, so the compiler adds no padding between fields.
struct DEVMODEW {
  // Printer name as UTF-16 units, 64 bytes; BuildDefaultDevMode puts a zero unit in the last slot.
  char16_t dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  // Size of this public part (220) and the count of driver bytes that follow it.
  WORD dmSize;
  WORD dmDriverExtra;
  // DM_* bits telling which of the fields below hold values; CreatePrinterDC ignores a field whose
  // bit is clear.
  DWORD dmFields;
  std::int16_t dmOrientation;
  std::int16_t dmPaperSize;
  // Paper length and width in tenths of a millimetre, e.g. 2970 and 2100 for a 297 by 210 mm
  // sheet.
  std::int16_t dmPaperLength;
  std::int16_t dmPaperWidth;
  std::int16_t dmScale;
  std::int16_t dmCopies;
  std::int16_t dmDefaultSource;
  // When positive, the horizontal resolution in dots per inch, with dmYResolution as the vertical
  // one.
  std::int16_t dmPrintQuality;
  std::int16_t dmColor;
  std::int16_t dmDuplex;
  std::int16_t dmYResolution;
  std::int16_t dmTTOption;
  std::int16_t dmCollate;
  // Paper name, 32 UTF-16 units, ended like dmDeviceName.
  char16_t dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  DWORD dmNup;  // dmDisplayFlags for displays
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
};

// The offsets follow from the sizes: 64 name bytes and four WORDs put dmFields at 72; its 4 bytes
// and thirteen int16 fields put dmFormName at 102; its 64 bytes and dmLogPixels reach 168; twelve
// DWORDs later dmPanningHeight sits at 216 and ends at 220. A changed field breaks the build here
// instead of the wire layout.
static_assert(sizeof(DEVMODEW) == 220, "the public part of the device mode is 220 bytes");
static_assert(offsetof(DEVMODEW, dmFields) == 72);
static_assert(offsetof(DEVMODEW, dmOrientation) == 76);
static_assert(offsetof(DEVMODEW, dmColor) == 92);
static_assert(offsetof(DEVMODEW, dmFormName) == 102);
static_assert(offsetof(DEVMODEW, dmBitsPerPel) == 168);
static_assert(offsetof(DEVMODEW, dmPanningHeight) == 216);

// Written to dmSpecVersion by BuildDefaultDevMode.
constexpr WORD DM_SPECVERSION = 0x0401;

// dmFields
constexpr DWORD DM_ORIENTATION = 0x00000001;
constexpr DWORD DM_PAPERSIZE = 0x00000002;
constexpr DWORD DM_PAPERLENGTH = 0x00000004;
constexpr DWORD DM_PAPERWIDTH = 0x00000008;
constexpr DWORD DM_SCALE = 0x00000010;
constexpr DWORD DM_COPIES = 0x00000100;
constexpr DWORD DM_DEFAULTSOURCE = 0x00000200;
constexpr DWORD DM_PRINTQUALITY = 0x00000400;
constexpr DWORD DM_COLOR = 0x00000800;
constexpr DWORD DM_DUPLEX = 0x00001000;
constexpr DWORD DM_YRESOLUTION = 0x00002000;
constexpr DWORD DM_TTOPTION = 0x00004000;
constexpr DWORD DM_COLLATE = 0x00008000;
constexpr DWORD DM_FORMNAME = 0x00010000;

constexpr std::int16_t DMORIENT_PORTRAIT = 1;
constexpr std::int16_t DMORIENT_LANDSCAPE = 2;

constexpr std::int16_t DMCOLOR_MONOCHROME = 1;
constexpr std::int16_t DMCOLOR_COLOR = 2;

constexpr std::int16_t DMDUP_SIMPLEX = 1;
constexpr std::int16_t DMDUP_VERTICAL = 2;
constexpr std::int16_t DMDUP_HORIZONTAL = 3;

// Paper numbers of the standard sizes; drivers number their own sizes from DMPAPER_USER up.
constexpr std::int16_t DMPAPER_LETTER = 1;
constexpr std::int16_t DMPAPER_TABLOID = 3;
constexpr std::int16_t DMPAPER_LEDGER = 4;
constexpr std::int16_t DMPAPER_LEGAL = 5;
constexpr std::int16_t DMPAPER_STATEMENT = 6;
constexpr std::int16_t DMPAPER_EXECUTIVE = 7;
constexpr std::int16_t DMPAPER_A3 = 8;
constexpr std::int16_t DMPAPER_A4 = 9;
constexpr std::int16_t DMPAPER_A5 = 11;
constexpr std::int16_t DMPAPER_FOLIO = 14;
constexpr std::int16_t DMPAPER_QUARTO = 15;
constexpr std::int16_t DMPAPER_10X14 = 16;
constexpr std::int16_t DMPAPER_11X17 = 17;
constexpr std::int16_t DMPAPER_ENV_9 = 19;
constexpr std::int16_t DMPAPER_ENV_10 = 20;
constexpr std::int16_t DMPAPER_ENV_11 = 21;
constexpr std::int16_t DMPAPER_ENV_12 = 22;
constexpr std::int16_t DMPAPER_ENV_14 = 23;
constexpr std::int16_t DMPAPER_ENV_DL = 27;
constexpr std::int16_t DMPAPER_ENV_C5 = 28;
constexpr std::int16_t DMPAPER_ENV_C3 = 29;
constexpr std::int16_t DMPAPER_ENV_C4 = 30;
constexpr std::int16_t DMPAPER_ENV_C6 = 31;
constexpr std::int16_t DMPAPER_ENV_C65 = 32;
constexpr std::int16_t DMPAPER_ENV_ITALY = 36;
constexpr std::int16_t DMPAPER_ENV_MONARCH = 37;
constexpr std::int16_t DMPAPER_ENV_PERSONAL = 38;
constexpr std::int16_t DMPAPER_A2 = 66;
constexpr std::int16_t DMPAPER_A6 = 70;
// First private paper number; PrivateNumber hands out numbers from here to 32767 for sizes
// matching no standard entry.
constexpr std::int16_t DMPAPER_USER = 256;

// Bin numbers of the standard input slots; drivers number their own from DMBIN_USER up.
constexpr std::int16_t DMBIN_UPPER = 1;
constexpr std::int16_t DMBIN_LOWER = 2;
constexpr std::int16_t DMBIN_MIDDLE = 3;
constexpr std::int16_t DMBIN_MANUAL = 4;
constexpr std::int16_t DMBIN_ENVELOPE = 5;
constexpr std::int16_t DMBIN_ENVMANUAL = 6;
constexpr std::int16_t DMBIN_AUTO = 7;
constexpr std::int16_t DMBIN_TRACTOR = 8;
constexpr std::int16_t DMBIN_SMALLFMT = 9;
constexpr std::int16_t DMBIN_LARGEFMT = 10;
constexpr std::int16_t DMBIN_LARGECAPACITY = 11;
constexpr std::int16_t DMBIN_CASSETTE = 14;
constexpr std::int16_t DMBIN_FORMSOURCE = 15;
// First private bin number, handed out the same way for input slots.
constexpr std::int16_t DMBIN_USER = 256;
