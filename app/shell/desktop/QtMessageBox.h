// The message box on the toolkit: the box types of the client (buttons in the low four bits, the
// icon in the next four, topmost) and its answers (IDOK, IDCANCEL, IDYES, IDNO...).
#pragma once

#include <QMessageBox>

#include <string>

#include "platform/text/WinTypes.h"

// The box for `text`, not yet shown: its object name is "box", each button's its answer.
std::unique_ptr<QMessageBox> MakeQtMessageBox(const std::string& text, const std::string& caption, UINT type);
// The answer that the button `button` of such a box gives.
int QtMessageBoxAnswer(const QMessageBox& box, QAbstractButton* button);
// Shows the box modally and returns its answer.
int ShowQtMessageBox(const std::string& text, const std::string& caption, UINT type);
