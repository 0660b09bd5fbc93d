// A settings sheet over the test services (SheetTestSupport.h), opened offscreen.
#pragma once

#include <QStringList>
#include <QTabWidget>
#include <memory>

#include "app/ui/SettingsUi.h"
#include "app/ui/sheet/ParameterProps.h"
#include "support/QtTestSupport.h"
#include "support/SheetTestSupport.h"

namespace sheettest {

using qttest::Control;

// A client with three printers and the connection service configured but not in use.
struct SheetScenario {
  // Only the connection server, user ID and key are set; the scenario does not switch the
  // connection service on.
  explicit SheetScenario(SheetVariant variant) {
    t.core.variant = std::move(variant);
    t.printers.Add(1, "Office");
    t.printers.Add(2, "Lab", false, "PS");
    t.printers.Add(5, "Plotter");
    CConfiguration& c = t.config.values;
    c.m_lstPrinterClasses = {"PCL5", "PS", "TXT"};
    c.m_pModVer->Refresh();
    c.m_ConnInfo.m_ConnSvc.m_strConnServer = "gw.example.com";
    c.m_ConnInfo.m_ConnSvc.m_nConnUID = 77;
    c.m_ConnInfo.m_ConnSvc.m_nConnAuthKey = 987654;
  }
  // Each call builds a new CSettingsUi from t.Bind() and replaces the previous one, then pumps the
  // event loop before returning the sheet. PageCaptions and ShowPage need Open to have run first,
  // since they read ui.
  CParameterProps& Open(int page = 0) {
    ui = std::make_unique<CSettingsUi>(t.Bind());
    ui->OpenSettings(page);
    qttest::Pump();
    return *ui->Sheet();
  }
  QStringList PageCaptions() {
    QStringList captions;
    QTabWidget* tabs = Control<QTabWidget>(ui->Sheet(), "12320");
    for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
    return captions;
  }
  // Makes the page with control ID `id` the current tab, then pumps the event loop before
  // returning it.
  QWidget* ShowPage(const char* id) {
    QWidget* page = Control<QWidget>(ui->Sheet(), id);
    Control<QTabWidget>(ui->Sheet(), "12320")->setCurrentWidget(page);
    qttest::Pump();
    return page;
  }

  // Declared before ui, so ui is destroyed first and the settings UI goes away while the services
  // it was bound to still exist.
  sheettest::TestServices t;
  std::unique_ptr<CSettingsUi> ui;
};

inline SheetVariant ServiceConfig() { return {UiBuild::Service, false, true, ""}; }
inline SheetVariant Library() { return {UiBuild::Library, false, false, ""}; }
inline SheetVariant Desktop() { return {UiBuild::Desktop, false, false, ""}; }


}  // namespace sheettest
