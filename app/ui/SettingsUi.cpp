/*
 * Owns the settings sheet and the About box through QPointers, which turn null when their widget
 * is destroyed, so IsOpen and ShowAbout notice a sheet or box that closed by another path.
 * Opening, activating, closing and status updates each return early when the sheet's state already
 * settles them.
 */
#include "app/ui/SettingsUi.h"

#include "app/ui/UiText.h"
#include "app/ui/dialogs/AboutDlg.h"
#include "app/ui/sheet/ParameterProps.h"

namespace {
constexpr UINT IDS_MANAGER_CAPTION = 42;
}

CSettingsUi::CSettingsUi(SheetServices services) : m_services(services) {}

CSettingsUi::~CSettingsUi() {
  // Deleting through data() does nothing for a pointer that Qt has already nulled.
  delete m_sheet.data();
  delete m_about.data();
}

QString CSettingsUi::Caption() const {
  QString caption = UiString(IDS_MANAGER_CAPTION);
  const SheetVariant variant = m_services.core.Variant();
  if (variant.guiMode) {
    caption += ": " + QString::fromStdString(variant.guiAddress);
  }
  return caption;
}

BOOL CSettingsUi::OpenSettings(int page) {
  if (IsOpen()) {
    return TRUE;
  }
  // Reached only when no sheet exists; the new sheet gets the services bound when this object was
  // built.
  m_sheet = new CParameterProps(m_services, Caption());
  m_sheet->SetActivePage(page);
  m_sheet->show();
  return TRUE;
}

void CSettingsUi::ActivateSettings() {
  if (!IsOpen()) {
    return;
  }
  m_sheet->Reopen();
  m_sheet->showNormal();
  m_sheet->raise();
  m_sheet->activateWindow();
}

void CSettingsUi::CloseSettings() {
  if (IsOpen()) {
    m_sheet->hide();
    delete m_sheet.data();
  }
}


void CSettingsUi::UpdateStatusText(int state) {
  if (IsOpen()) {
    m_sheet->UpdateStatusText(state);
  }
}

std::string CSettingsUi::ClientDescription() {
  // The configuration lock guards m_pModVer while it is read; a missing version record gives an
  // empty description.
  std::lock_guard<std::recursive_mutex> lock(m_services.config.Lock());
  const CQVModVer* versions = m_services.config.Values().m_pModVer.get();
  return versions != nullptr ? versions->GetDescription() : std::string();
}

void CSettingsUi::ShowAbout() {
  // Made once; a box destroyed meanwhile leaves m_about null, so a fresh one is created.
  if (m_about.isNull()) {
    m_about = CAboutDlg::CreateModeless(ClientDescription());
  }
  m_about->ShowAndFocus();
}
