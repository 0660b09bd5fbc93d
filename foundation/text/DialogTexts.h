// The texts of the dialogs and menus by number: the text of control C of dialog (or menu) D is
// string D * 100000 + C, the dialog's own caption control 0. Labels without a control number of
// their own count from 99001. A language module replaces them like every other string.
#pragma once

#include <span>
#include <utility>

#include "platform/text/WinTypes.h"

constexpr UINT DialogTextId(UINT dialog, UINT control) { return dialog * 100000 + control; }

// The built-in dialog and menu texts (part of CStringTable::BuiltIn).
std::span<const std::pair<UINT, const char*>> BuiltInDialogTexts();
