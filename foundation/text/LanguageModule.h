// Chooses the language module of a program at start-up: a data file beside the program with the
// texts of one language, picked by the "Lang" setting.
#pragma once

#include <memory>

#include "foundation/modules/ModuleVersion.h"
#include "foundation/text/StringTable.h"

// Looks up "Lang" under HKCU and HKLM "SOFTWARE\Quorvane\<subkey>", then under HKCU and HKLM
// "SOFTWARE\Quorvane" (the subkey defaults to the program's name). A code of one to four letters
// selects "<program><code>.lng"; "<program>loc.lng" is tried next. The first file whose version
// (major, minor, build) equals the program's goes into `out` and the result is true. Otherwise
// `out` is empty (the built-in texts are used) and the result is false.
bool LoadLanguageModule(HMODULE main, std::unique_ptr<CStringTable>* out, const char* subkey);

// What a client does as it starts (the programs, and the library as its host starts it or its
// settings entry runs): the language module that LoadLanguageModule chooses for this code's own
// module with the subkey "Client" becomes the process's texts, else the built-in texts do. The
// choice is logged.
void SelectLanguageModule();
