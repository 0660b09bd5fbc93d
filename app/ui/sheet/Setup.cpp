/*
 * Setup page: radio buttons choose between following the print system's default printer and a
 * printer picked in a combo box, and a check sets the default state. OnInitDialog fills the combo
 * from a printer snapshot and the configuration, then asks the core for the current printer name,
 * whose reply arrives through a callback. The logo is painted into the geometry of a hidden
 * placeholder that PlaceLogo keeps in the bottom corner on resize and on layout-direction changes.
 */
#include "app/ui/sheet/Setup.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/ui/dialogs/QVLogo.h"
#include "app/ui/dialogs/XHyperLink.h"
#include "printers/list/PrinterList.h"

namespace {
constexpr int kLogoMargin = 12;
}

CSetup::CSetup(CParameterProps& sheet) : CMyPropertyPage(IDD_SETUP, sheet) {
  auto* layout = new QVBoxLayout(this);
  m_inherit = MakeRadio(1064);
  m_useThis = MakeRadio(1065);
  m_printers = new QComboBox(this);
  m_printers->setObjectName("1030");
  m_printers->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // The combo is kept at least 30 characters wide.
  m_printers->setMinimumContentsLength(30);
  m_defaultState = MakeCheck(1009);
  layout->addWidget(m_inherit);
  layout->addWidget(m_useThis);
  layout->addWidget(m_printers);
  layout->addWidget(m_defaultState);
  layout->addStretch(1);
  // The spacing reserves room under the controls for the painted logo, so the laid-out widgets do
  // not cover it.
  layout->addSpacing(CQVLogo::kLogoSize + kLogoMargin);
  // Group 1000 only keeps the logo's place; it is never shown.
  m_logoPlace = new QWidget(this);
  m_logoPlace->setObjectName("1000");
  m_logoPlace->hide();
  m_link = new CXHyperLink(this);
  m_link->setObjectName("1092");
  m_link->hide();
  // While the page follows the print system's default, the combo is disabled.
  connect(m_inherit, &QRadioButton::toggled, this, [this](bool on) { m_printers->setEnabled(!on); });
  connect(m_printers, &QComboBox::currentTextChanged, this, [this](const QString& text) { m_printers->setToolTip(text); });
  PlaceLogo();
}

void CSetup::OnInitDialog() {
  const bool restricted = RestrictedUser();
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    const CConfiguration& config = Services().config.Values();
    m_printers->clear();
    for (const CPrinterInfo& record : Services().printers.Snapshot()) {
      m_printers->addItem(QString::fromStdString(record.m_strName));
    }
    // Starts at the first printer, or at no selection when the list is empty.
    m_printers->setCurrentIndex(m_printers->count() > 0 ? 0 : -1);
    // Until the print system's default printer is known, the printer chosen last shows.
    SelectPrinter(config.m_strSelectedPrinter);
    const bool inherit = config.m_bUseWDefault != 0;
    (inherit ? m_inherit : m_useThis)->setChecked(true);
    // Set here as well because setChecked emits no toggled signal when the button is already
    // checked.
    m_printers->setEnabled(!inherit);
    m_defaultState->setChecked(config.m_bDefaultState != 0);
  }
  // Only the default-state check is disabled for restricted users.
  m_defaultState->setEnabled(!restricted);
  // The page is usable meanwhile; a printer the user chose by then stays.
  Services().core.CurrentPrinterName([page = QPointer<CSetup>(this)](const std::string& name) {
    // The reply is used only while the page exists and inherit is chosen, so a printer the user
    // picked under the other option is kept.
    if (page && page->m_inherit->isChecked()) page->SelectPrinter(name);
  });
}

void CSetup::SelectPrinter(const std::string& name) {
  // Searches from the last row, so when several rows compare equal the last one is chosen; with no
  // match the current selection stays.
  for (int row = m_printers->count() - 1; row >= 0; --row) {
    if (CPrinterList::ComparePrinterNames(m_printers->itemText(row).toStdString().c_str(), name.c_str())) {
      m_printers->setCurrentIndex(row);
      return;
    }
  }
}

SetupValues CSetup::OnApply() const {
  SetupValues values;
  values.initialised = IsInitialised();
  values.useWDefault = m_inherit->isChecked();
  values.selectedPrinter = m_printers->currentText().toStdString();
  values.defaultState = m_defaultState->isChecked();
  return values;
}

QRect CSetup::LogoRect() const { return m_logoPlace->geometry(); }

void CSetup::PlaceLogo() {
  const int size = CQVLogo::kLogoSize;
  // Bottom corner with a 12-pixel margin: top is the height minus the logo size minus 12, and in
  // right-to-left layouts left is mirrored in the same way.
  const int top = height() - size - kLogoMargin;
  const int left = layoutDirection() == Qt::RightToLeft ? width() - size - kLogoMargin : kLogoMargin;
  m_logoPlace->setGeometry(left, top, size, size);
}

void CSetup::paintEvent(QPaintEvent* event) {
  CMyPropertyPage::paintEvent(event);
  QPainter painter(this);
  // Draws the logo over the page background into the placeholder's rectangle, mirrored for
  // right-to-left layouts.
  CQVLogo::DrawLogo(painter, LogoRect(), layoutDirection() == Qt::RightToLeft);
}

void CSetup::resizeEvent(QResizeEvent* event) {
  CMyPropertyPage::resizeEvent(event);
  PlaceLogo();
}

void CSetup::changeEvent(QEvent* event) {
  // A direction change moves the logo to the other corner, so it is placed again and the page
  // repainted.
  if (event->type() == QEvent::LayoutDirectionChange) {
    PlaceLogo();
    update();
  }
  CMyPropertyPage::changeEvent(event);
}
