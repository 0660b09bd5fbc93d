/*
 * Matches a sheet to a standard paper number of device modes using a table of known sizes. The
 * lookup makes two passes over the same table. The first pass wants both the sheet's name and its
 * size to agree with one entry. The second takes the first entry marked bySize whose size is
 * within kPaperSizeTolerance. The table's order therefore decides between entries of equal size,
 * and width and height are compared as given, so a rotated sheet finds the rotated entry.
 */
#include "platform/print/PaperTable.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>
#include <string>

namespace platform {

namespace {

// Every size with a standard number. Where two numbers share a size, the first one listed with
// bySize is the one a sheet of unknown name gets; the others are found by name only.
const StandardPaper kPapers[] = {
    {1, "Letter", "na_letter_8.5x11in", 2159, 2794, true},
    {2, "LetterSmall", nullptr, 2159, 2794, false},
    {3, "Tabloid", "na_ledger_11x17in", 2794, 4318, true},
    {4, "Ledger", nullptr, 4318, 2794, true},
    {4, "TabloidRotated", nullptr, 4318, 2794, false},
    {5, "Legal", "na_legal_8.5x14in", 2159, 3556, true},
    {6, "Statement", "na_invoice_5.5x8.5in", 1397, 2159, true},
    {7, "Executive", "na_executive_7.25x10.5in", 1842, 2667, true},
    {8, "A3", "iso_a3_297x420mm", 2970, 4200, true},
    {9, "A4", "iso_a4_210x297mm", 2100, 2970, true},
    {10, "A4Small", nullptr, 2100, 2970, false},
    {11, "A5", "iso_a5_148x210mm", 1480, 2100, true},
    {12, "B4", "jis_b4_257x364mm", 2570, 3640, true},
    {13, "B5", "jis_b5_182x257mm", 1820, 2570, true},
    {14, "Folio", "na_foolscap_8.5x13in", 2159, 3302, true},
    {15, "Quarto", "na_quarto_8.5x10.83in", 2150, 2750, true},
    {16, "10x14", "na_10x14_10x14in", 2540, 3556, true},
    {17, "11x17", nullptr, 2794, 4318, false},
    {18, "Note", nullptr, 2159, 2794, false},
    {19, "Env9", "na_number-9_3.875x8.875in", 984, 2254, true},
    {20, "Env10", "na_number-10_4.125x9.5in", 1048, 2413, true},
    {21, "Env11", "na_number-11_4.5x10.375in", 1143, 2635, true},
    {22, "Env12", "na_number-12_4.75x11in", 1206, 2794, true},
    {23, "Env14", "na_number-14_5x11.5in", 1270, 2921, true},
    {24, "AnsiC", "na_c_17x22in", 4318, 5588, true},
    {25, "AnsiD", "na_d_22x34in", 5588, 8636, true},
    {26, "AnsiE", "na_e_34x44in", 8636, 11176, true},
    {27, "EnvDL", "iso_dl_110x220mm", 1100, 2200, true},
    {28, "EnvC5", "iso_c5_162x229mm", 1620, 2290, true},
    {29, "EnvC3", "iso_c3_324x458mm", 3240, 4580, true},
    {30, "EnvC4", "iso_c4_229x324mm", 2290, 3240, true},
    {31, "EnvC6", "iso_c6_114x162mm", 1140, 1620, true},
    {32, "EnvC65", "iso_c6c5_114x229mm", 1140, 2290, true},
    {42, "ISOB4", "iso_b4_250x353mm", 2500, 3530, true},
    {33, "EnvISOB4", nullptr, 2500, 3530, false},
    {34, "EnvISOB5", "iso_b5_176x250mm", 1760, 2500, true},
    {34, "ISOB5", nullptr, 1760, 2500, false},
    {35, "EnvISOB6", "iso_b6_125x176mm", 1250, 1760, true},
    {35, "ISOB6", nullptr, 1250, 1760, false},
    {36, "EnvItalian", "om_italian_110x230mm", 1100, 2300, true},
    {37, "EnvMonarch", "na_monarch_3.875x7.5in", 984, 1905, true},
    {38, "EnvPersonal", "na_personal_3.625x6.5in", 921, 1651, true},
    {39, "FanFoldUS", "na_fanfold-us_11x14.875in", 2794, 3778, true},
    {40, "FanFoldGerman", "na_fanfold-eur_8.5x12in", 2159, 3048, true},
    {41, "FanFoldGermanLegal", nullptr, 2159, 3302, false},
    {43, "Postcard", "jpn_hagaki_100x148mm", 1000, 1480, true},
    {44, "9x11", "na_9x11_9x11in", 2286, 2794, true},
    {45, "10x11", "na_10x11_10x11in", 2540, 2794, true},
    {46, "15x11", nullptr, 3810, 2794, true},
    {47, "EnvInvite", "om_invite_220x220mm", 2200, 2200, true},
    {50, "LetterExtra", "na_letter-extra_9.5x12in", 2413, 3048, true},
    {51, "LegalExtra", "na_legal-extra_9.5x15in", 2413, 3810, true},
    {52, "TabloidExtra", nullptr, 2969, 4572, true},
    {53, "A4Extra", "iso_a4-extra_235.5x322.3mm", 2355, 3223, true},
    {54, "Letter.Transverse", nullptr, 2159, 2794, false},
    {55, "A4.Transverse", nullptr, 2100, 2970, false},
    {56, "LetterExtra.Transverse", nullptr, 2413, 3048, false},
    {57, "SuperA", "na_super-a_8.94x14in", 2270, 3560, true},
    {58, "SuperB", nullptr, 3050, 4870, true},
    {59, "LetterPlus", "na_letter-plus_8.5x12.69in", 2159, 3223, true},
    {60, "A4Plus", "om_folio_210x330mm", 2100, 3300, true},
    {61, "A5.Transverse", nullptr, 1480, 2100, false},
    {62, "B5.Transverse", nullptr, 1820, 2570, false},
    {63, "A3Extra", "iso_a3-extra_322x445mm", 3220, 4450, true},
    {64, "A5Extra", "iso_a5-extra_174x235mm", 1740, 2350, true},
    {65, "ISOB5Extra", "iso_b5-extra_201x276mm", 2010, 2760, true},
    {66, "A2", "iso_a2_420x594mm", 4200, 5940, true},
    {67, "A3.Transverse", nullptr, 2970, 4200, false},
    {68, "A3Extra.Transverse", nullptr, 3220, 4450, false},
    {69, "DoublePostcard", "jpn_oufuku_148x200mm", 2000, 1480, true},
    {70, "A6", "iso_a6_105x148mm", 1050, 1480, true},
    {71, "EnvKaku2", "jpn_kaku2_240x332mm", 2400, 3320, true},
    {72, "EnvKaku3", "jpn_kaku3_216x277mm", 2160, 2770, true},
    {73, "EnvChou3", "jpn_chou3_120x235mm", 1200, 2350, true},
    {74, "EnvChou4", "jpn_chou4_90x205mm", 900, 2050, true},
    {75, "LetterRotated", nullptr, 2794, 2159, true},
    {76, "A3Rotated", nullptr, 4200, 2970, true},
    {77, "A4Rotated", nullptr, 2970, 2100, true},
    {78, "A5Rotated", nullptr, 2100, 1480, true},
    {79, "B4Rotated", nullptr, 3640, 2570, true},
    {80, "B5Rotated", nullptr, 2570, 1820, true},
    {81, "PostcardRotated", nullptr, 1480, 1000, true},
    {82, "DoublePostcardRotated", nullptr, 1480, 2000, true},
    {83, "A6Rotated", nullptr, 1480, 1050, true},
    {84, "EnvKaku2Rotated", nullptr, 3320, 2400, true},
    {85, "EnvKaku3Rotated", nullptr, 2770, 2160, true},
    {86, "EnvChou3Rotated", nullptr, 2350, 1200, true},
    {87, "EnvChou4Rotated", nullptr, 2050, 900, true},
    {88, "B6", "jis_b6_128x182mm", 1280, 1820, true},
    {89, "B6Rotated", nullptr, 1820, 1280, true},
    {90, "12x11", nullptr, 3048, 2794, true},
    {91, "EnvYou4", "jpn_you4_105x235mm", 1050, 2350, true},
    {92, "EnvYou4Rotated", nullptr, 2350, 1050, true},
    {93, "PRC16K", "prc_16k_146x215mm", 1460, 2150, true},
    {94, "PRC32K", "prc_32k_97x151mm", 970, 1510, true},
    {95, "PRC32KBig", nullptr, 970, 1510, false},
    {96, "EnvPRC1", "prc_1_102x165mm", 1020, 1650, true},
    {97, "EnvPRC2", "prc_2_102x176mm", 1020, 1760, true},
    {98, "EnvPRC3", "prc_3_125x176mm", 1250, 1760, false},
    {99, "EnvPRC4", "prc_4_110x208mm", 1100, 2080, true},
    {100, "EnvPRC5", "prc_5_110x220mm", 1100, 2200, false},
    {101, "EnvPRC6", "prc_6_120x230mm", 1200, 2300, true},
    {102, "EnvPRC7", "prc_7_160x230mm", 1600, 2300, true},
    {103, "EnvPRC8", "prc_8_120x309mm", 1200, 3090, true},
    {104, "EnvPRC9", "prc_9_229x324mm", 2290, 3240, false},
    {105, "EnvPRC10", "prc_10_324x458mm", 3240, 4580, false},
    {106, "PRC16KRotated", nullptr, 2150, 1460, true},
    {107, "PRC32KRotated", nullptr, 1510, 970, true},
    {108, "PRC32KBigRotated", nullptr, 1510, 970, false},
    {109, "EnvPRC1Rotated", nullptr, 1650, 1020, true},
    {110, "EnvPRC2Rotated", nullptr, 1760, 1020, true},
    {111, "EnvPRC3Rotated", nullptr, 1760, 1250, true},
    {112, "EnvPRC4Rotated", nullptr, 2080, 1100, true},
    {113, "EnvPRC5Rotated", nullptr, 2200, 1100, true},
    {114, "EnvPRC6Rotated", nullptr, 2300, 1200, true},
    {115, "EnvPRC7Rotated", nullptr, 2300, 1600, true},
    {116, "EnvPRC8Rotated", nullptr, 3090, 1200, true},
    {117, "EnvPRC9Rotated", nullptr, 3240, 2290, true},
    {118, "EnvPRC10Rotated", nullptr, 4580, 3240, true},
};

// Both sides must be within the tolerance, in the orientation given: a 2972 x 2100 sheet is 2 off
// A4Rotated's 2970 x 2100 and matches it, but it is 872 and 870 off A4's 2100 x 2970.
bool SameSize(const StandardPaper& p, LONG width, LONG height) {
  return std::labs(p.width - width) <= kPaperSizeTolerance && std::labs(p.height - height) <= kPaperSizeTolerance;
}

// The PPD name compares without regard to case, the IPP media name exactly; an entry without an
// IPP name can be named only by its PPD name.
bool NamedBy(const StandardPaper& p, std::string_view name) {
  // strcasecmp and the comparison with a C string need a terminated copy, which a string_view does
  // not promise.
  const std::string text(name);
  return strcasecmp(p.ppdName, text.c_str()) == 0 || (p.pwgName != nullptr && text == p.pwgName);
}

}  // namespace

// A name match alone is not enough: "A4" with a 2159 x 2794 sheet fails the first pass and ends as
// Letter (1) in the second.
const StandardPaper* FindStandardPaper(std::string_view name, LONG width, LONG height) {
  for (const StandardPaper& p : kPapers) {
    // A named entry wins even when its bySize is false: "LetterSmall" at 2159 x 2794 returns 2,
    // not Letter's 1.
    if (NamedBy(p, name) && SameSize(p, width, height)) return &p;
  }
  for (const StandardPaper& p : kPapers) {
    // Entries whose bySize is false are skipped here, so an unnamed 2159 x 2794 sheet gets Letter
    // (1), never Note (18) or Letter.Transverse (54).
    if (p.bySize && SameSize(p, width, height)) return &p;
  }
  // Null when the table has no size like the sheet's in that orientation, for example a 1000 x
  // 1000 sheet.
  return nullptr;
}

}  // namespace platform
