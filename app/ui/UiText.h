// Texts and icons of the dialogs: from the string table (a language module replaces them), and
// the icons the client draws itself.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

#include "platform/text/WinTypes.h"

constexpr UINT IDI_SHEET = 103;  // the sheet's and the About box's icon
constexpr UINT IDI_LOGO = 221;   // the Setup page's logo
constexpr UINT IDI_TRAY_WAITING = 179;    // state 0: the connection service is not connected yet
constexpr UINT IDI_TRAY_CONNECTED = 209;  // state 1: listening or connected

// String `id` of the string table.
QString UiString(UINT id);
// The text of `control` in `dialog` (control 0: the dialog's caption).
QString UiText(UINT dialog, UINT control);
// A dialog or page exists when its caption is in the string table.
bool DialogTemplateExists(UINT dialog);
// The icon `id` (103, 179, 209, 221) at `size` pixels; a null pixmap for an unknown id.
QPixmap UiIconPixmap(UINT id, int size);
QIcon UiIcon(UINT id);
