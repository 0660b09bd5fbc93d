/*
 * Turns a Windows-style box type into a QMessageBox. The icon bits and the button bits are masked
 * out separately. The topmost and system-modal bits keep the box above other windows, and the
 * modality depends on the parent. MessageBoxAnswer maps the clicked standard button back to the
 * IDOK, IDYES, IDNO and IDCANCEL numbers that callers compare against.
 */
#include "app/ui/dialogs/MessageBoxes.h"

#include "app/ui/UiText.h"
#include "app/ui/decisions/BoxTypes.h"

namespace {
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr int IDCANCEL = 2;
constexpr UINT IDS_CLIENT_NAME = 10;
}  // namespace

std::unique_ptr<QMessageBox> BuildMessageBox(const std::string& text, const char* caption, UINT type,
                                             QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(caption != nullptr ? QString::fromStdString(caption) : UiString(IDS_CLIENT_NAME));
  box->setText(QString::fromStdString(text));
  // Icon and buttons are independent fields of `type`: MB_ICONWARNING | MB_YESNO gives a warning
  // box with Yes and No. An unlisted icon value gets no icon.
  switch (type & MB_ICONTYPEMASK) {
    case MB_ICONERROR: box->setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box->setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box->setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box->setIcon(QMessageBox::Information); break;
    default: box->setIcon(QMessageBox::NoIcon); break;
  }
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNOCANCEL:
      box->setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
    case MB_YESNO: box->setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    // Any button set not listed, MB_OK included, falls back to a single OK button.
    default: box->setStandardButtons(QMessageBox::Ok); break;
  }
  if (type & (MB_TOPMOST | MB_SYSTEMMODAL)) {
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
  }
  // The box is window-modal only with a parent and neither the task-modal nor the system-modal
  // bit; otherwise it blocks the whole application.
  box->setWindowModality(parent != nullptr && !(type & (MB_TASKMODAL | MB_SYSTEMMODAL)) ? Qt::WindowModal
                                                                                        : Qt::ApplicationModal);
  return box;
}

int MessageBoxAnswer(QMessageBox::StandardButton button) {
  switch (button) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Cancel: return IDCANCEL;
    // Any other button, OK included, answers IDOK.
    default: return IDOK;
  }
}
