/*
 * Builds a toolkit message box from the client's box type word, shows it modally and turns the
 * clicked button back into a numeric answer. MakeQtMessageBox gives each button its answer as its
 * object name, and QtMessageBoxAnswer reads that name back, so the two rely on the same tagging;
 * ShowQtMessageBox runs one after the other around a modal exec.
 */
#include "app/shell/desktop/QtMessageBox.h"

#include <QAbstractButton>
#include <QPushButton>

#include <memory>

namespace {

// The low four bits pick the button set and the next four the icon: a type of 0x24 gives Yes and
// No with the question icon.
constexpr UINT kButtonsMask = 0x0F;
constexpr UINT kIconMask = 0xF0;
constexpr UINT kTopmost = 0x00040000;
constexpr UINT kSystemModal = 0x00001000;

struct ButtonSet {
  UINT type;
  std::initializer_list<std::pair<QMessageBox::StandardButton, int>> buttons;
};

// Buttons of the box types and their answers: OK 1, Cancel 2, Abort 3, Retry 4, Ignore 5, Yes 6,
// No 7.
const ButtonSet kButtonSets[] = {
    {0, {{QMessageBox::Ok, 1}}},
    {1, {{QMessageBox::Ok, 1}, {QMessageBox::Cancel, 2}}},
    {2, {{QMessageBox::Abort, 3}, {QMessageBox::Retry, 4}, {QMessageBox::Ignore, 5}}},
    {3, {{QMessageBox::Yes, 6}, {QMessageBox::No, 7}, {QMessageBox::Cancel, 2}}},
    {4, {{QMessageBox::Yes, 6}, {QMessageBox::No, 7}}},
    {5, {{QMessageBox::Retry, 4}, {QMessageBox::Cancel, 2}}},
};

QMessageBox::Icon IconOf(UINT type) {
  switch (type & kIconMask) {
    case 0x10: return QMessageBox::Critical;
    case 0x20: return QMessageBox::Question;
    case 0x30: return QMessageBox::Warning;
    case 0x40: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

std::unique_ptr<QMessageBox> MakeQtMessageBox(const std::string& text, const std::string& caption, UINT type) {
  auto box = std::make_unique<QMessageBox>();
  box->setObjectName(QStringLiteral("box"));
  box->setWindowTitle(QString::fromStdString(caption));
  box->setText(QString::fromStdString(text));
  box->setIcon(IconOf(type));
  // A button set with no entry (6 to 15) falls back to OK alone; each type appears once, so
  // keeping the last match keeps the only one.
  const ButtonSet* set = &kButtonSets[0];
  for (const ButtonSet& candidate : kButtonSets)
    if (candidate.type == (type & kButtonsMask)) set = &candidate;
  for (const auto& [button, answer] : set->buttons)
    box->addButton(button)->setObjectName(QString::number(answer));
  // Either flag only keeps the box above other windows; the box is modal through exec in both
  // cases.
  if (type & (kTopmost | kSystemModal)) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  return box;
}

int QtMessageBoxAnswer(const QMessageBox& box, QAbstractButton* button) {
  if (button == nullptr) {
    // Closed without a button: the escape button's answer, else OK.
    button = box.escapeButton();
    if (button == nullptr) return 1;
  }
  bool ok = false;
  // A name that does not parse as a number gives 1, the OK answer.
  const int answer = button->objectName().toInt(&ok);
  return ok ? answer : 1;
}

int ShowQtMessageBox(const std::string& text, const std::string& caption, UINT type) {
  std::unique_ptr<QMessageBox> box = MakeQtMessageBox(text, caption, type);
  box->exec();
  return QtMessageBoxAnswer(*box, box->clickedButton());
}
