/*
 * Shows the printer records as a checkable three-column list and keeps the user's edits in
 * m_records, the page's working copy, which OnApply hands to the sheet. FillList replaces rows and
 * records from a printer snapshot. RefreshList runs when the registered window object receives
 * WM_PRINTERLIST_CHANGED; it merges a new snapshot into the existing rows and keeps a current row.
 * Check changes reach the matching record, found by ID, through OnItemChanged, and class edits
 * through EditPrinterClass. m_settingRows marks the page's own row writes so that OnItemChanged
 * ignores them.
 */
#include "app/ui/sheet/Assignment.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/ui/UiText.h"
#include "app/ui/dialogs/PrinterClassDlg.h"
#include "app/ui/sheet/ParameterProps.h"
#include "platform/text/TextConv.h"
#include "printers/list/PrinterList.h"

namespace {
constexpr UINT IDS_COLUMN_PRINTER = 11;
constexpr UINT IDS_COLUMN_ID = 12;
constexpr UINT IDS_COLUMN_CLASS = 41;
// Column indices used by SetRow, RowId and the handlers; the name column also carries the row's
// check box.
enum Column { kName = 0, kId = 1, kClass = 2 };

// Rows are matched to records by the ID text in column kId; text that does not parse as a number
// gives 0, which RefreshList treats as no remembered row.
int RowId(QTreeWidgetItem* item) { return item->text(kId).toInt(); }
}  // namespace

// Only builds the controls; their values come from OnInitDialog on first show. The event filter
// installed on the list routes Return, Space and select-all to eventFilter.
CAssignment::CAssignment(CParameterProps& sheet) : CMyPropertyPage(IDD_ASSIGNMENT, sheet) {
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(UiText(IDD_ASSIGNMENT, 99001), this);
  group->setObjectName("99001");
  auto* groupLayout = new QVBoxLayout(group);
  m_list = new QTreeWidget(group);
  m_list->setObjectName("1001");
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  m_list->setAllColumnsShowFocus(true);
  m_list->installEventFilter(this);
  groupLayout->addWidget(m_list);
  layout->addWidget(group, 1);
  m_sendProperties = MakeCheck(1074);
  layout->addWidget(m_sendProperties);
  // At this point the viewport has no final size yet, so the widths are set again in resizeEvent
  // and FillList.
  SetColumns();
  connect(m_list, &QTreeWidget::itemChanged, this, &CAssignment::OnItemChanged);
  connect(m_list, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { EditPrinterClass(m_list->indexOfTopLevelItem(item)); });
  connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A fresh menu is built for each request, so its enable rules match the current selection and
    // rights; the unique_ptr deletes it after exec returns.
    std::unique_ptr<QMenu> menu = BuildContextMenu();
    menu->exec(m_list->viewport()->mapToGlobal(at));
    setFocus();
  });
}

// Unregisters only if OnInitDialog registered the window object, so the printer list stops sending
// to it before it is destroyed.
CAssignment::~CAssignment() {
  if (m_window) {
    Services().printers.RegisterWindow(m_window.get(), FALSE);
  }
}

// Admins may always edit; others only while m_bAdminOnly is off. m_isAdmin is set in OnInitDialog,
// so before that only the non-admin rule applies. The mutex is recursive, so callers that already
// hold the lock, such as OnItemChanged, can call this.
bool CAssignment::MayEdit() {
  std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
  return m_isAdmin || !Services().config.Values().m_bAdminOnly;
}

void CAssignment::OnInitDialog() {
  m_isAdmin = Services().core.IsAdmin();
  // Restriction only greys the list and the send check; whether checks and classes can change is
  // decided separately by MayEdit.
  const bool restricted = RestrictedUser();
  bool supportsConnSvc;
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    // Both values are read under one lock, so they come from the same configuration state.
    m_sendProperties->setChecked(Services().config.Values().m_bSendProperties != FALSE);
    supportsConnSvc = Services().config.Values().SupportsConnSvc() != FALSE;
  }
  if (restricted) {
    // The list takes the button colour as its background but stays enabled, so rows can still be
    // selected.
    QPalette grey = m_list->palette();
    grey.setColor(QPalette::Base, grey.color(QPalette::Button));
    grey.setColor(QPalette::AlternateBase, grey.color(QPalette::Button));
    m_list->setPalette(grey);
  }
  // The send-properties check is usable only for an unrestricted user whose configuration supports
  // the connection service.
  m_sendProperties->setEnabled(!restricted && supportsConnSvc);
  // Registered once: a page that initialises again keeps its first window object, and the
  // destructor unregisters that one.
  if (!m_window) {
    m_window = std::make_unique<QvWindowObject>([this](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
      if (message == WM_PRINTERLIST_CHANGED) {
        RefreshList();
      }
      return 0;
    });
    Services().printers.RegisterWindow(m_window.get(), TRUE);
  }
  FillList();
}

// Widths are 70, 15 and 15 percent of the viewport, using integer division; for example, 333
// pixels give 233, 49 and 49.
void CAssignment::SetColumns() {
  m_list->setColumnCount(3);
  m_list->setHeaderLabels({UiString(IDS_COLUMN_PRINTER), UiString(IDS_COLUMN_ID), UiString(IDS_COLUMN_CLASS)});
  const int width = m_list->viewport()->width();
  m_list->setColumnWidth(kName, width * 70 / 100);
  m_list->setColumnWidth(kId, width * 15 / 100);
  m_list->setColumnWidth(kClass, width * 15 / 100);
}

void CAssignment::resizeEvent(QResizeEvent* event) {
  CMyPropertyPage::resizeEvent(event);
  SetColumns();
}

// Each setter here emits itemChanged, so callers must set m_settingRows around this call or
// OnItemChanged would treat it as a user click.
void CAssignment::SetRow(QTreeWidgetItem* item, const CPrinterInfo& record) {
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setText(kName, QString::fromStdString(record.m_strName));
  item->setText(kId, QString::number(record.m_nID));
  item->setText(kClass, QString::fromStdString(record.m_strClass));
  item->setCheckState(kName, record.m_bEnabled ? Qt::Checked : Qt::Unchecked);
}

// Replaces m_records with a new snapshot, so any unapplied checks or class edits in the working
// copy are lost.
void CAssignment::FillList() {
  m_settingRows = true;
  m_list->clear();
  SetColumns();
  {
    std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
    m_records = Services().printers.Snapshot();
  }
  for (const CPrinterInfo& record : m_records) {
    SetRow(new QTreeWidgetItem(m_list), record);
  }
  m_settingRows = false;
}

// Row texts, checks and classes are rewritten from the new snapshot, so earlier unapplied edits to
// rows that remain are overwritten as well.
void CAssignment::RefreshList() {
  m_records = Services().printers.Snapshot();
  QTreeWidgetItem* current = m_list->currentItem();
  // The current row is remembered by index and by ID before rows move; markId 0 means there was no
  // current row.
  int mark = current != nullptr ? m_list->indexOfTopLevelItem(current) : -1;
  const int markId = current != nullptr ? RowId(current) : 0;
  m_settingRows = true;
  // Deletes backwards so that removing a row does not shift the indices still to be visited.
  for (int row = m_list->topLevelItemCount() - 1; row >= 0; --row) {
    if (FindRecord(RowId(m_list->topLevelItem(row))) == nullptr) {
      delete m_list->takeTopLevelItem(row);
    }
  }
  // Walks the records in order. Row i is updated in place when it holds the record's ID; otherwise
  // a new row is inserted at i. Example: rows with IDs 3 and 5 and records 3, 4, 5. Row 0 keeps 3;
  // row 1 holds 5, not 4, so a row for 4 is inserted there; row 2 then holds 5.
  for (int i = 0; i < static_cast<int>(m_records.size()); ++i) {
    QTreeWidgetItem* item = m_list->topLevelItem(i);
    if (item == nullptr || RowId(item) != m_records[i].m_nID) {
      item = new QTreeWidgetItem();
      m_list->insertTopLevelItem(i, item);
    }
    SetRow(item, m_records[i]);
  }
  m_settingRows = false;
  // The marked row stays marked where it still is (found by its ID), else the first row.
  for (int row = 0; row < m_list->topLevelItemCount(); ++row) {
    // If several rows carry markId, the last of them wins.
    if (markId != 0 && RowId(m_list->topLevelItem(row)) == markId) {
      mark = row;
    }
  }
  // If the ID is gone, the old index is kept while it is still in range; only an index past the
  // end, or no earlier current row, falls back to row 0.
  if (mark < 0 || mark >= m_list->topLevelItemCount()) {
    mark = 0;
  }
  if (QTreeWidgetItem* item = m_list->topLevelItem(mark)) {
    // NoUpdate moves the current row without clearing the selection; the item is then added to the
    // selection.
    m_list->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    item->setSelected(true);
  }
}

// Linear search that returns the first match by ID. The pointer goes into m_records and stops
// being valid when FillList or RefreshList replaces the vector.
CPrinterInfo* CAssignment::FindRecord(int id) {
  for (CPrinterInfo& record : m_records) {
    if (record.m_nID == id) {
      return &record;
    }
  }
  return nullptr;
}

// Reacts only to user changes in the name column, where the check box is; text writes and the
// page's own updates are skipped.
void CAssignment::OnItemChanged(QTreeWidgetItem* item, int column) {
  if (m_settingRows || column != kName) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(Services().config.Lock());
  CPrinterInfo* record = FindRecord(RowId(item));
  if (record == nullptr) {
    return;
  }
  const BOOL checked = item->checkState(kName) == Qt::Checked ? TRUE : FALSE;
  // With edit rights the record takes the new check. Without them, a click that changed the check
  // is reverted. When the check already matches the record, nothing happens.
  if (MayEdit()) {
    record->m_bEnabled = checked;
  } else if (checked != record->m_bEnabled) {
    // A restricted user's click is taken back.
    m_settingRows = true;
    // The guard keeps this revert from re-entering the handler as a new click.
    item->setCheckState(kName, record->m_bEnabled ? Qt::Checked : Qt::Unchecked);
    m_settingRows = false;
  }
}

// row comes from a double-click or from Return; -1 or an index past the end gives a null item, and
// the call does nothing.
void CAssignment::EditPrinterClass(int row) {
  QTreeWidgetItem* item = m_list->topLevelItem(row);
  if (item == nullptr || !MayEdit()) {
    return;
  }
  // The dialog runs without the configuration lock: the client's other threads keep reading the
  // configuration meanwhile. The classes it offers are the sheet's own.
  const std::string oldClass = item->text(kClass).toStdString();
  // The dialog gets the printer name, its current class and the sheet's shared class list.
  CPrinterClassDlg dialog(item->text(kName).toStdString(), oldClass, Sheet().Classes(), Services().boxes, this);
  if (dialog.exec() != QDialog::Accepted) {
    return;
  }
  const std::string chosen = dialog.GetClass();
  // Compares ignoring ASCII case, so changing only the case, for example Office to OFFICE, keeps
  // the old text and leaves the record unchanged.
  if (!platform::EqualsNoCaseAscii(chosen, oldClass)) {
    item->setText(kClass, QString::fromStdString(chosen));
    if (CPrinterInfo* record = FindRecord(RowId(item))) {
      record->m_strClass = chosen;
    }
  }
}

// Each setCheckState emits itemChanged while m_settingRows is false, so OnItemChanged writes the
// new check into the records.
void CAssignment::CheckSelected(bool check) {
  if (!MayEdit()) {
    return;
  }
  for (QTreeWidgetItem* item : m_list->selectedItems()) {
    item->setCheckState(kName, check ? Qt::Checked : Qt::Unchecked);
  }
}

std::unique_ptr<QMenu> CAssignment::BuildContextMenu() {
  auto menu = std::make_unique<QMenu>(this);
  menu->setObjectName(QString::number(IDR_ASSIGNMENT_MENU));
  QAction* reload = menu->addAction(UiText(IDR_ASSIGNMENT_MENU, ID_RELOAD));
  reload->setObjectName(QString::number(ID_RELOAD));
  menu->setDefaultAction(reload);
  QAction* select = menu->addAction(UiText(IDR_ASSIGNMENT_MENU, ID_SELECT));
  select->setObjectName(QString::number(ID_SELECT));
  QAction* unselect = menu->addAction(UiText(IDR_ASSIGNMENT_MENU, ID_UNSELECT));
  unselect->setObjectName(QString::number(ID_UNSELECT));
  // Select and Unselect need edit rights and at least one selected row; Reload is always enabled.
  const bool rowsChosen = MayEdit() && !m_list->selectedItems().isEmpty();
  select->setEnabled(rowsChosen);
  unselect->setEnabled(rowsChosen);
  connect(reload, &QAction::triggered, this, &CAssignment::OnReload);
  connect(select, &QAction::triggered, this, [this] { CheckSelected(true); });
  connect(unselect, &QAction::triggered, this, [this] { CheckSelected(false); });
  return menu;
}

void CAssignment::OnReload() {
  // The page shows the reloaded list once the reload has succeeded, if it is still open then.
  QPointer<CAssignment> page(this);
  // The QPointer becomes null if the page is deleted before the reload ends, so the callback then
  // skips FillList.
  Services().core.StartReload([page] {
    if (page) page->FillList();
  });
}

bool CAssignment::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_list || event->type() != QEvent::KeyPress) {
    return CMyPropertyPage::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
  // Return and Enter edit the first item of selectedItems, which follows selection order, not list
  // order. The key is consumed even when nothing is selected.
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
    if (!selected.isEmpty()) {
      EditPrinterClass(m_list->indexOfTopLevelItem(selected.first()));
    }
    return true;
  }
  // Only an unmodified Space toggles. Example: rows 2 (checked) and 5 (unchecked) are selected;
  // row 2 comes first in the list, so both rows become unchecked.
  if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
    if (!selected.isEmpty()) {
      // The first selected row in list order decides for all.
      QTreeWidgetItem* first = selected.first();
      for (QTreeWidgetItem* item : selected) {
        if (m_list->indexOfTopLevelItem(item) < m_list->indexOfTopLevelItem(first)) {
          first = item;
        }
      }
      // The new checks go through itemChanged, so for a user without edit rights OnItemChanged
      // reverts them row by row.
      const bool check = first->checkState(kName) != Qt::Checked;
      for (QTreeWidgetItem* item : selected) {
        item->setCheckState(kName, check ? Qt::Checked : Qt::Unchecked);
      }
    }
    return true;
  }
  // Consumed here so the list selects all its rows rather than passing the key on.
  if (key->matches(QKeySequence::SelectAll)) {
    m_list->selectAll();
    return true;
  }
  return CMyPropertyPage::eventFilter(watched, event);
}

// Returns a copy of the working records, together with the initialised flag the sheet uses to skip
// pages that were never shown.
AssignmentValues CAssignment::OnApply() const {
  AssignmentValues values;
  values.initialised = IsInitialised();
  values.sendProperties = m_sendProperties->isChecked();
  values.printers = m_records;
  return values;
}
