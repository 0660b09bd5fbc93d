// The message box as a widget: the icon, buttons and modality a box type asks for.
#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

#include "platform/text/WinTypes.h"

// A box with `text`, `caption` (null: string 10) and the icon and buttons of `type` (OK, Yes/No,
// Yes/No/Cancel, OK/Cancel; error, warning, information or question icon; topmost).
std::unique_ptr<QMessageBox> BuildMessageBox(const std::string& text, const char* caption, UINT type,
                                             QWidget* parent = nullptr);
// The answer (IDOK, IDYES, ...) of the button that closed the box.
int MessageBoxAnswer(QMessageBox::StandardButton button);
