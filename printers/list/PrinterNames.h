// The rules by which two printer names are the same printer. Each place that compares names uses
// the rule of the side it stands for.
#pragma once

#include <string_view>

// The spooler's rule: ASCII letters without regard to case, every other byte exactly ("Büro" and
// "BÜRO" differ). Records of the printer list and of a printer iterator match by it.
bool PrinterNamesEqualAsciiNoCase(std::string_view a, std::string_view b);

// The server's rule for its printer list: without regard to case by the full Unicode tables
// ("Büro" and "BÜRO" are one printer). The current printer is found in the list by it.
bool PrinterNamesEqualUnicodeNoCase(std::string_view a, std::string_view b);

// The rule for connection names ("\\server\printer"): the server part without regard to ASCII case,
// the rest exactly; a name without a server part (or a server alone) compares exactly.
bool PrinterNamesEqualServerNoCase(std::string_view a, std::string_view b);
