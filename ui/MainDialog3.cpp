#include "ui/MainDialog3.h"

#include "core/StringTable.h"
#include "core/TraceFrame.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"

#include <QCloseEvent>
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

void CMainDialog3::OnClose() {
  CUserSettings settings;
  if (settings.GetRunInBackground() || settings.GetSysTray()) {
    ShowWindow(false);
  } else if (hub_) {
    hub_->DoQuit();
  }
}
