/*
 * Builds the about box as a widget tree: the sheet's icon beside a column with the description, a
 * fixed line and an OK button that accepts. CreateModeless makes a window with no parent that
 * outlives its closing and does not end the application. ShowAndFocus raises that window topmost
 * and finds its OK button again by the object name "1".
 */
#include "app/ui/dialogs/AboutDlg.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/ui/UiText.h"

CAboutDlg::CAboutDlg(const std::string& description, QWidget* parent) : QDialog(parent) {
  // Object names carry the dialog and control numbers, so controls can be looked up by number, as
  // ShowAndFocus does with "1".
  setObjectName(QString::number(IDD_ABOUTBOX));
  setWindowTitle(UiText(IDD_ABOUTBOX, 0));
  setWindowIcon(UiIcon(IDI_SHEET));
  auto* layout = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setObjectName(QString::number(IDI_SHEET));
  icon->setPixmap(UiIconPixmap(IDI_SHEET, 32));
  icon->setAlignment(Qt::AlignTop);
  layout->addWidget(icon);
  auto* texts = new QVBoxLayout();
  auto* name = new QLabel(description.empty() ? UiText(IDD_ABOUTBOX, 1104) : QString::fromStdString(description), this);
  name->setObjectName("1104");
  texts->addWidget(name);
  auto* line = new QLabel(UiText(IDD_ABOUTBOX, 99001), this);
  line->setObjectName("99001");
  texts->addWidget(line);
  auto* ok = new QPushButton(UiText(IDD_ABOUTBOX, 1), this);
  ok->setObjectName("1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  texts->addWidget(ok, 0, Qt::AlignRight);
  layout->addLayout(texts);
  // The size is settled first so that centring uses the final rectangle; with no primary screen
  // the dialog keeps the position the toolkit gives it.
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

CAboutDlg* CAboutDlg::CreateModeless(const std::string& description) {
  auto* box = new CAboutDlg(description);
  box->setModal(false);
  // Closing only hides the box, so the returned pointer stays valid and the same box can be shown
  // again.
  box->setAttribute(Qt::WA_DeleteOnClose, false);
  // A host's toolkit may end its application with its last window: this one does not count.
  box->setAttribute(Qt::WA_QuitOnClose, false);
  return box;
}

void CAboutDlg::ShowAndFocus() {
  // The flag is set before show(), because changing window flags on a visible Qt window hides it.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  show();
  raise();
  if (auto* ok = findChild<QPushButton*>("1")) {
    ok->setFocus();
  }
}
