// CAssignment (page 137 "Assignment"): the printers with their enabled check and class, and
// "&Enable sending properties". The list follows the printer list while the page is open
// (WM_PRINTERLIST_CHANGED); its changes stay in the page's working copy until OK.
#pragma once

#include <memory>
#include <vector>

#include "app/ui/decisions/SheetValues.h"
#include "app/ui/sheet/MyPropertyPage.h"
#include "platform/loop/Window.h"

class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

constexpr UINT IDR_ASSIGNMENT_MENU = 203;
constexpr UINT ID_RELOAD = 32774;
constexpr UINT ID_SELECT = 32777;
constexpr UINT ID_UNSELECT = 32778;

class CAssignment : public CMyPropertyPage {
 public:
  explicit CAssignment(CParameterProps& sheet);
  ~CAssignment() override;

  AssignmentValues OnApply() const;
  void FillList();
  void RefreshList();
  void EditPrinterClass(int row);
  // Menu 203 with its enable rules applied (the caller runs or discards it).
  std::unique_ptr<QMenu> BuildContextMenu();
  void OnReload();
  // "&Select" / "&Unselect": checks or unchecks the selected rows.
  void CheckSelected(bool check);

 protected:
  void OnInitDialog() override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void SetColumns();
  void SetRow(QTreeWidgetItem* item, const CPrinterInfo& record);
  void OnItemChanged(QTreeWidgetItem* item, int column);
  CPrinterInfo* FindRecord(int id);
  bool MayEdit();

  QTreeWidget* m_list;
  QCheckBox* m_sendProperties;
  std::vector<CPrinterInfo> m_records;
  bool m_isAdmin = false;
  // Row updates of the page itself are not user changes.
  bool m_settingRows = false;
  std::unique_ptr<QvWindowObject> m_window;
};
