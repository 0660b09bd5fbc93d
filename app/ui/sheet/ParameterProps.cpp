/*
 * Builds the modeless settings dialog: tabs for the Setup, Assignment and Advanced pages whose
 * templates exist, the Connection Service page when the configuration enables it, and an OK/Cancel
 * row. The printer classes are copied into m_classes at construction and shared by the pages. OK
 * collects each page's OnApply values and passes them to ApplySheet. On a fault it shows the named
 * page and control; otherwise OK, Cancel and closing all go through Finish, which hides the sheet
 * and reports once until Reopen.
 */
#include "app/ui/sheet/ParameterProps.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/ui/UiText.h"
#include "app/ui/decisions/SheetApply.h"
#include "app/ui/sheet/Advanced.h"
#include "app/ui/sheet/Assignment.h"
#include "app/ui/sheet/ConnSvcPage.h"
#include "app/ui/sheet/Setup.h"

namespace {
constexpr UINT IDD_SHEET = 100;
constexpr int kButtonGap = 10;
constexpr int kButtonExtra = 20;
}  // namespace

CParameterProps::CParameterProps(SheetServices services, const QString& caption, QWidget* parent)
    : QDialog(parent), m_services(services), m_variant(services.core.Variant()) {
  setObjectName("CParameterProps");
  setWindowTitle(caption);
  setWindowIcon(UiIcon(IDI_SHEET));
  setModal(false);
  const bool library = m_variant.build == UiBuild::Library;
  if (library) {
    // No close button: the library's sheet ends with OK or Cancel only.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  }
  bool connSvc;
  {
    std::lock_guard<std::recursive_mutex> lock(m_services.config.Lock());
    const CConfiguration& config = m_services.config.Values();
    m_classes.Reset(config.m_lstPrinterClasses);
    // The Connection Service tab needs a non-library build, configuration support for the service,
    // and the MODE_CONNSVC bit in the connection mode.
    connSvc = !library && config.SupportsConnSvc() && (config.m_ConnInfo.m_nConnMode & MODE_CONNSVC) != 0;
  }

  auto* layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName("12320");
  layout->addWidget(m_tabs);
  m_setup = new CSetup(*this);
  m_assignment = new CAssignment(*this);
  m_advanced = new CAdvanced(*this);
  m_connSvc = new CConnSvcPage(*this);
  // The page is always created, though hidden, so that AddConnSvcPage, RemoveConnSvcPage and
  // UpdateStatusText can use it at any time.
  m_connSvc->hide();
  for (CMyPropertyPage* page : {static_cast<CMyPropertyPage*>(m_setup), static_cast<CMyPropertyPage*>(m_assignment),
                                static_cast<CMyPropertyPage*>(m_advanced)}) {
    // A page without a template never becomes a tab. OnOK still asks it for values, and these
    // carry initialised false because the page is never shown.
    if (DialogTemplateExists(page->TemplateId())) {
      AddPage(page);
    } else {
      page->hide();
    }
  }
  if (connSvc) {
    AddConnSvcPage();
  }

  m_buttonRow = new QHBoxLayout();
  m_ok = new QPushButton(UiText(IDD_SHEET, 1), this);
  m_ok->setObjectName("1");
  m_ok->setDefault(true);
  m_cancel = new QPushButton(UiText(IDD_SHEET, 2), this);
  m_cancel->setObjectName("2");
  m_buttonRow->addStretch(1);
  m_buttonRow->addWidget(m_ok);
  m_buttonRow->addWidget(m_cancel);
  layout->addLayout(m_buttonRow);
  connect(m_ok, &QPushButton::clicked, this, &CParameterProps::accept);
  connect(m_cancel, &QPushButton::clicked, this, &CParameterProps::reject);
  LayoutButtons(true);
}

void CParameterProps::LayoutButtons(bool showCancel) {
  // Equally wide, so that neither text is cut; the row's stretch keeps them at the pages' right
  // edge however wide the sheet is.
  const int width = m_cancel->sizeHint().width() + kButtonExtra;
  m_ok->setFixedWidth(width);
  m_cancel->setFixedWidth(width);
  m_buttonRow->setSpacing(kButtonGap);
  if (!showCancel) {
    return;
  }
  m_cancel->setVisible(true);
  m_cancel->setEnabled(true);
  // The sheet ends below the buttons by the margin the pages have at the left (its height follows
  // from the layout when it is shown).
  QMargins margins = layout()->contentsMargins();
  // Bottom margin equals the left margin; for example, a left margin of 11 gives a bottom margin
  // of 11.
  margins.setBottom(margins.left());
  layout()->setContentsMargins(margins);
}

CParameterProps::~CParameterProps() {
  // The pages use the sheet's services while they go (the Assignment page leaves the printer
  // list's windows): they go first.
  delete m_connSvc;
  delete m_advanced;
  delete m_assignment;
  delete m_setup;
}

void CParameterProps::AddPage(CMyPropertyPage* page) { m_tabs->addTab(page, page->Caption()); }

int CParameterProps::GetActiveIndex() const { return m_tabs->currentIndex(); }

void CParameterProps::SetActivePage(int index) {
  // Out-of-range indices are ignored.
  if (index >= 0 && index < m_tabs->count()) {
    m_tabs->setCurrentIndex(index);
  }
}

void CParameterProps::AddConnSvcPage() {
  // Adding twice, or adding without a template, does nothing.
  if (m_connSvcAdded || !DialogTemplateExists(IDD_CONNSVC)) {
    return;
  }
  AddPage(m_connSvc);
  m_connSvcAdded = true;
}

void CParameterProps::RemoveConnSvcPage() {
  if (!m_connSvcAdded) {
    return;
  }
  m_tabs->removeTab(m_tabs->indexOf(m_connSvc));
  m_connSvc->hide();
  // Cleared so that the page rereads the configuration when it is added and shown again, and
  // meanwhile reports itself as uninitialised.
  m_connSvc->ClearInitialised();
  m_connSvcAdded = false;
}

bool CParameterProps::OnOK() {
  SheetValues values;
  values.setup = m_setup->OnApply();
  values.assignment = m_assignment->OnApply();
  values.advanced = m_advanced->OnApply();
  // Connection-service values are collected only while the tab is present; otherwise
  // values.connSvc keeps its default.
  if (m_connSvcAdded) {
    values.connSvc = m_connSvc->OnApply();
  }
  values.typedClasses = m_classes.Typed();
  const std::optional<SheetFault> fault = ApplySheet(values, m_services);
  if (fault) {
    // fault->page is a template ID, matched against the object name each page gets in its base
    // constructor; the page must also be a tab.
    CMyPropertyPage* page = findChild<CMyPropertyPage*>(QString::number(fault->page));
    if (page != nullptr && m_tabs->indexOf(page) >= 0) {
      m_tabs->setCurrentWidget(page);
      QWidget* control = page->findChild<QWidget*>(QString::number(fault->control));
      // Resetting the text and selecting it apply only when the faulty control is a line edit; any
      // control found still receives focus.
      if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        if (fault->resetText) {
          edit->setText(QString::fromStdString(*fault->resetText));
        }
        if (fault->selectAll) {
          edit->selectAll();
        }
      }
      if (control != nullptr) {
        control->setFocus();
      }
    }
    // On a fault the sheet stays open and nothing is reported.
    return false;
  }
  Finish(1);
  return true;
}

void CParameterProps::OnCancel() { Finish(2); }

void CParameterProps::Reopen() {
  m_finished = false;
  show();
}

void CParameterProps::Finish(int how) {
  // Reports only once: a close after OK or Cancel has already finished the sheet reports nothing
  // more.
  if (m_finished) {
    return;
  }
  m_finished = true;
  hide();
  m_services.core.SettingsClosed(how);
}

void CParameterProps::UpdateStatusText(int state) { m_connSvc->UpdateStatusText(state); }

// The QDialog accept and reject are not called, so the dialog is hidden only through Finish, and
// only after ApplySheet succeeds.
void CParameterProps::accept() { OnOK(); }

void CParameterProps::reject() { OnCancel(); }

void CParameterProps::closeEvent(QCloseEvent* event) {
  // For the library build a title-bar close is ignored until OK or Cancel has finished the sheet.
  if (m_variant.build == UiBuild::Library && !m_finished) {
    event->ignore();
    return;
  }
  event->accept();
  Finish(2);
}
