#include "ui/MainDialog3.h"

#include "core/StringTable.h"
#include "core/TraceFrame.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QLabel>
#include <QStatusBar>
#include <QTabWidget>

namespace {

QString Text(int id) { return QString::fromStdU16String(StringTable::Get(id)); }

}  // namespace

class CMainDialog3::Window : public QMainWindow {
 public:
  explicit Window(CMainDialog3* owner) : owner_(owner) {
    setWindowTitle(QStringLiteral("Kelo Swoop"));
    setObjectName(QStringLiteral("KeloCentralMainWindow"));
    auto* tabs = new QTabWidget(this);
    for (int id = 213; id <= 216; ++id) {
      auto* page = new QLabel(tabs);
      page->setAlignment(Qt::AlignCenter);
      tabs->addTab(page, Text(id));
    }
    setCentralWidget(tabs);
    statusBar()->showMessage(QStringLiteral("Kelo Swoop"));
    resize(560, 420);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();  // the dialog decides: hide or quit
    owner_->OnClose();
  }

 private:
  CMainDialog3* owner_;
};

CMainDialog3::CMainDialog3() = default;
CMainDialog3::~CMainDialog3() = default;

HRESULT CMainDialog3::Create(CCentralHub* hub) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CMainDialog3::Create", &hr, this);
  hub_ = hub;
  window_ = std::make_unique<Window>(this);
  credits_ = new QLabel(window_.get());
  window_->statusBar()->addPermanentWidget(credits_);
  return hr;
}

HRESULT CMainDialog3::ShowWindow(bool show) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CMainDialog3::ShowWindow", &hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  if (show) {
    window_->showNormal();
    window_->update();
  } else {
    window_->hide();
  }
  return hr;
}

bool CMainDialog3::IsWindowVisible() const { return window_ && window_->isVisible(); }

HRESULT CMainDialog3::SetForegroundWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CMainDialog3::SetForegroundWindow", &hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  window_->raise();
  window_->activateWindow();
  return hr;
}

HRESULT CMainDialog3::CloseDialog() {
  HRESULT hr = S_OK;
  CTraceFrame frame("CMainDialog3::CloseDialog", &hr, this);
  window_.reset();
  return hr;
}

HRESULT CMainDialog3::DisableLoginWindow() { return S_OK; }
HRESULT CMainDialog3::EnableLoginWindow() { return S_OK; }
HRESULT CMainDialog3::EnableLoginWindow_Cancel() { return S_OK; }
HRESULT CMainDialog3::ShowSignedIn() { return S_OK; }
HRESULT CMainDialog3::ShowSignedOut() { return FormatCredits(); }
HRESULT CMainDialog3::UpdateSysTrayIcon(int) { return S_OK; }
HRESULT CMainDialog3::WorkItemChanged(int32_t) { return S_OK; }
HRESULT CMainDialog3::AddWorkItem(int32_t) { return S_OK; }
HRESULT CMainDialog3::ContactChanged(const CKeloData*) { return S_OK; }
HRESULT CMainDialog3::ShowFirstRunDialog() { return S_OK; }
int CMainDialog3::ShowPleaseWait(const std::u16string& text) {
  UpdateHotTip(text);
  QEventLoop wait;
  pleaseWait_ = &wait;
  const int result = wait.exec();
  pleaseWait_ = nullptr;
  return result;
}

HRESULT CMainDialog3::ClosePleaseWait(int result) {
  if (pleaseWait_) pleaseWait_->exit(result);
  return S_OK;
}
HRESULT CMainDialog3::RegisterPasteHotKey(bool) { return E_NOTIMPL; }
HRESULT CMainDialog3::ShowNotice(int32_t, const WorkItemNotice&) { return S_OK; }

HRESULT CMainDialog3::AskPremiumSend(int32_t, const std::u16string&, int* answer) {
  if (!answer) return E_POINTER;
  *answer = 0;  // nobody to ask yet: premium credits are never spent unasked
  return S_OK;
}

HRESULT CMainDialog3::SetLoginStatusText(const std::u16string& text) { return UpdateHotTip(text); }

HRESULT CMainDialog3::UpdateHotTip(const std::u16string& text) {
  if (window_) window_->statusBar()->showMessage(QString::fromStdU16String(text));
  return S_OK;
}

HRESULT CMainDialog3::FormatCredits() {
  if (!window_ || !hub_) return S_OK;
  const std::u16string relevant = hub_->UserValue(u"credits-paid-relevant");
  const bool show = !relevant.empty() && relevant != u"0";
  credits_->setText(show ? QString::fromStdU16String(StringTable::FormatId(198, {hub_->UserValue(u"credits-paid")}))
                         : QString());
  return S_OK;
}

HRESULT CMainDialog3::EditData(CKeloData* bag) {
  if (!window_ || !bag || !bag->HasField(u"item-type")) return S_OK;
  const std::u16string type = bag->GetValue(u"item-type", 0, nullptr);
  auto* tabs = static_cast<QTabWidget*>(window_->centralWidget());
  if (type == u"text") tabs->setCurrentIndex(0);
  if (type == u"ctct") tabs->setCurrentIndex(1);
  return S_OK;
}

void CMainDialog3::OnClose() {
  CUserSettings settings;
  if (settings.GetRunInBackground() || settings.GetSysTray()) {
    ShowWindow(false);
  } else if (hub_) {
    hub_->DoQuit();
  }
}
