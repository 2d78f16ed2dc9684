// The settings command of the main window: the options sheet and what its OK applies.
#include "core/KeloData.h"
#include "core/TraceFrame.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "hub/SchemeRegistration.h"
#include "platform/folders/KnownFolders.h"
#include "ui/KeloIcons.h"
#include "ui/MainDialog3.h"
#include "ui/MainWindow.h"

namespace {
constexpr char16_t kSendNoReminders[] = u"send-no-reminders";
}  // namespace

HRESULT CMainDialog3::ShowSettings() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  if (settings_) {
    settings_->raise();
    settings_->activateWindow();
    return hr = S_FALSE;
  }
  const COptionsView::Noted noted = COptionsView::Noted::Now();
  settings_ = new COptionsView(hub_, window_.get());
  settings_->setAttribute(Qt::WA_DeleteOnClose);
  // Answered later, like the other questions of the window: the hub goes on meanwhile.
  QObject::connect(settings_, &QDialog::finished, settings_,
                   [this, noted](int result) { OnSettingsDone(result, noted); });
  settings_->open();
  return hr;
}

void CMainDialog3::OnSettingsDone(int result, const COptionsView::Noted& noted) {
  // The sheet deletes itself later; a new one may be opened from here on.
  COptionsView* sheet = settings_;
  settings_.clear();
  if (result == COptionsView::kSignedOut) {
    if (hub_) hub_->Logout(false);
    return;
  }
  if (result != QDialog::Accepted) return;
  ApplySettings(sheet, noted);
}

HRESULT CMainDialog3::ApplySettings(COptionsView* sheet, const COptionsView::Noted& noted) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!sheet) return hr = E_POINTER;
  sheet->SaveUserSettings();
  CUserSettings settings;
  UpdateSysTrayIcon(1);
  // Signed out the switches stay off; the next sign-in sets them from the settings.
  const bool signedIn = hub_ && hub_->IsSignedIn();
  if (hub_) {
    if (settings.GetSkimmerEnabled() && signedIn) hub_->EnableSkimmer();
    if (!settings.GetSkimmerEnabled()) hub_->DisableSkimmer();
    if (settings.GetPasteToPhone() && signedIn) hub_->EnablePasteToPhone();
    if (!settings.GetPasteToPhone()) hub_->DisablePasteToPhone();
  }
  if (settings.GetHotTips() != noted.hotTips) UpdateHotTip(u"");
  if (settings.GetRemindersEnabled() != noted.reminders && signedIn) {
    CKeloData prefs;
    prefs.Set(kSendNoReminders, settings.GetRemindersEnabled() ? u"0" : u"1", 0);
    hub_->NotifyPrefsChange(&prefs);
  }
  if (settings.GetSysTray() != noted.sysTray && tray_) {
    if (settings.GetSysTray()) {
      tray_->Add(CKeloIcons::Load(CKeloIcons::kApplication), QStringLiteral("Kelo Swoop"));
      UpdateSysTrayIcon(1);
    } else {
      tray_->Remove();
    }
  }
  if (!settings.GetSavePassword()) {
    settings.SetCreditsFree(-1);
    settings.SetCreditsPaid(-1);
  }
  FormatCredits();
  if (settings.GetRunAtStartup() != noted.runAtStartup) {
    hr = settings.GetRunAtStartup()
             ? CSchemeRegistration::SetStartEntry(platform::KnownFolders::ProgramFolder() + "/KeloCentral",
                                                  settings.IsMachineInstall())
             : CSchemeRegistration::RemoveStartEntry(settings.IsMachineInstall());
  }
  return hr;
}
