#include "ui/MainDialog3.h"

#include "core/CentralConfig.h"
#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "queue/KeloWorkItem.h"
#include "queue/KeloWorkQueue.h"
#include "ui/AddressBookView3.h"
#include "ui/FirstRunDialog.h"
#include "ui/HistoryDialog.h"
#include "ui/KeloIcons.h"
#include "ui/MainWindow.h"
#include "ui/NoticeDialog.h"
#include "ui/PasteHotKey.h"
#include "ui/PleaseWaitDialog.h"
#include "ui/SendContactView3.h"
#include "ui/SendCost.h"
#include "ui/SendMessageView3.h"
#include "ui/SignInPage.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

namespace {

const QString kProductName = QStringLiteral("Kelo Swoop");
constexpr int kItemNotSentTitle = 224;
constexpr int kTextPremiumCredits = 242;
constexpr int kTextOnePremiumCredit = 244;

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

}  // namespace

CMainDialog3::CMainDialog3() = default;

CMainDialog3::~CMainDialog3() { CloseDialog(); }

int CMainDialog3::IconForState(int state, int frame) {
  switch (state) {
    case 2:
      return CKeloIcons::kSignedIn;
    case 4:  // a send failed: the user is still signed in
      return CKeloIcons::kSendFailed;
    case 3:
    case 5:
      return CKeloIcons::kSignedOut;
    case 6:
    case 7:
      return CKeloIcons::kFirstFrame + frame % CKeloIcons::kFrameCount;
    default:
      return 0;
  }
}

CSignInPage* CMainDialog3::SignInPage() const { return window_ ? window_->SignInPage() : nullptr; }

CSendMessageView3* CMainDialog3::MessageView() const { return messageView_; }
CSendContactView3* CMainDialog3::ContactView() const { return contactView_; }
CAddressBookView3* CMainDialog3::AddressBookView() const { return addressBookView_; }
CHistoryDialog* CMainDialog3::HistoryView() const { return historyView_; }

HRESULT CMainDialog3::Create(CCentralHub* hub) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  hub_ = hub;
  CSignInPage::Handlers handlers;
  // A second Login while one is pending is how the hub cancels it.
  handlers.signIn = handlers.cancelSignIn = [this](const QString& user, const QString& password, bool save) {
    if (hub_) hub_->Login(user.toStdU16String(), password.toStdU16String(), save);
  };
  handlers.close = [this] { OnClose(); };
  window_ =
      std::make_unique<CMainWindow>([this] { OnClose(); }, new CSignInPage(std::move(handlers), nullptr));
  const CUserContacts* book = hub_ ? &hub_->AddressBook() : nullptr;
  messageView_ = new CSendMessageView3(hub_, book);
  contactView_ = new CSendContactView3(hub_, book);
  window_->SetPage(CMainWindow::kMessagePage, messageView_);
  window_->SetPage(CMainWindow::kContactPage, contactView_);
  addressBookView_ = new CAddressBookView3(hub_, book, CAddressBookView3::Mode::kPage);
  addressBookView_->SetDraftSource([this] { return Draft(); });
  window_->SetPage(CMainWindow::kAddressBookPage, addressBookView_);
  historyView_ = new CHistoryDialog(hub_);
  historyView_->SetFinishedHandler([this](int32_t id, int32_t status) { OnWorkItemFinished(id, status); });
  window_->SetPage(CMainWindow::kSentItemsPage, historyView_);
  QObject::connect(window_->SignOutButton(), &QPushButton::clicked, window_.get(), [this] {
    if (hub_) hub_->Logout(false);
  });
  QObject::connect(window_->SettingsButton(), &QPushButton::clicked, window_.get(),
                   [this] { platform::SendMessage(Handle(), KeloMessages::ShowSettings, 0, 0); });
  tray_ = std::make_unique<CSysTrayIcon>(static_cast<CSysTrayIcon::Site*>(this));
  hotKey_ = std::make_unique<CPasteHotKey>();
  ShowSignedOut();
  // The icon is there from the start, so a program started hidden can be reached.
  UpdateSysTrayIcon(1);
  return hr;
}

HRESULT CMainDialog3::ShowWindow(bool show) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  if (show) {
    window_->showNormal();
  } else {
    window_->hide();
  }
  return hr;
}

// A window minimised in place of a missing tray counts as put away.
bool CMainDialog3::IsWindowVisible() const {
  return window_ && window_->isVisible() && !window_->isMinimized();
}

HRESULT CMainDialog3::SetForegroundWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  window_->raise();
  window_->activateWindow();
  // A window manager keeps a dialog above its window; without one, raising the window
  // would hide the dialog that waits for an answer behind it.
  for (QDialog* dialog : window_->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (dialog->isVisible()) dialog->raise();
  }
  if (QWidget* modal = QApplication::activeModalWidget()) modal->activateWindow();
  return hr;
}

HRESULT CMainDialog3::CloseDialog() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KillTimer(kAnimationTimer);
  animating_ = false;
  if (hotKey_) hotKey_->Unregister();
  if (tray_) tray_->Remove();
  tray_.reset();
  // A please-wait still open ends as cancelled when its parent goes.
  window_.reset();
  return hr;
}

// ---- Sign-in page

HRESULT CMainDialog3::DisableLoginWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (CSignInPage* page = SignInPage()) page->DisableAll();
  return hr;
}

HRESULT CMainDialog3::EnableLoginWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (CSignInPage* page = SignInPage()) page->EnableAll();
  return hr;
}

HRESULT CMainDialog3::EnableLoginWindow_Cancel() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (CSignInPage* page = SignInPage()) page->EnableCancelOnly();
  return hr;
}

HRESULT CMainDialog3::SetLoginStatusText(const std::u16string& text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (CSignInPage* page = SignInPage()) page->SetStatusText(Q(text));
  return hr;
}

HRESULT CMainDialog3::ShowSignedIn() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  CUserSettings settings;
  SignInPage()->Reset(Q(settings.GetUsername()), settings.GetSavePassword());
  SignInPage()->SetStatusText(QString());
  SignInPage()->EnableAll();
  window_->ShowPages();
  if (historyView_) historyView_->PopulateLogList();
  return hr = FormatCredits();
}

HRESULT CMainDialog3::ShowSignedOut() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  CUserSettings settings;
  SignInPage()->Reset(Q(settings.GetUsername()), settings.GetSavePassword());
  window_->ShowSignInPage();
  if (historyView_) historyView_->PopulateLogList();
  // A sign-out of the user's own sets no tray state otherwise: the icon stayed signed in.
  UpdateSysTrayIcon(1);
  return hr = FormatCredits();
}

// ---- Status bar and account area

HRESULT CMainDialog3::UpdateHotTip(const std::u16string& text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr;
  if (!text.empty()) {
    window_->SetTip(Q(text));
    return hr;
  }
  CUserSettings settings;
  std::u16string tip;
  if (settings.GetHotTips()) {
    // Read again each time: an update may have replaced the file.
    CCentralConfig config;
    config.Restore();
    const DWORD index = settings.GetNextHotTip();
    const int count = config.GetHotTipCount();
    if (index < DWORD(count)) tip = config.GetHotTipValue(int(index), u"text");
    if (count > 0) settings.SetNextHotTip(CCentralConfig::NextHotTipIndex(index, count));
  }
  window_->SetTip(Q(tip));
  return hr;
}

HRESULT CMainDialog3::FormatCredits() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr;
  const std::u16string user = hub_ ? hub_->UserValue(KeloField::kUsername) : std::u16string();
  window_->SetAccount(Q(user), Q(BalanceText()));
  ShowTrayTip();
  // The compose views show the balance beside what a send takes.
  if (messageView_) messageView_->BaseFormatCredits();
  if (contactView_) contactView_->BaseFormatCredits();
  return hr;
}

std::u16string CMainDialog3::BalanceText() {
  if (!hub_) return std::u16string();
  const auto credits = [this](const char16_t* name) -> int64_t {
    const std::u16string value = hub_->UserValue(name);
    return value.empty() ? -1 : Strings::ToInt(value);
  };
  // Premium credits are left out for an account that cannot buy them.
  const bool paidRelevant = Strings::ToInt(hub_->UserValue(KeloField::kCreditsPaidRelevant)) != 0;
  return CSendCost::BalanceText(credits(KeloField::kCreditsFree),
                                paidRelevant ? credits(KeloField::kCreditsPaid) : -1);
}

QString CMainDialog3::TrayTip() {
  QString state;
  switch (trayState_) {
    case 2:
      state = QObject::tr("Signed in as %1").arg(Q(hub_ ? hub_->UserValue(KeloField::kUsername) : u""));
      break;
    case 4:
      state = QObject::tr("A send failed: see Sent Items");
      break;
    case 6:
      state = QObject::tr("Signing in...");
      break;
    case 7:
      state = QObject::tr("Sending...");
      break;
    default:
      return kProductName + u'\n' + QObject::tr("Signed out");
  }
  const std::u16string balance = BalanceText();
  return kProductName + u'\n' + state + (balance.empty() ? QString() : u'\n' + Q(balance));
}

void CMainDialog3::ShowTrayTip() {
  if (tray_ && tray_->IsAdded() && trayIconId_) tray_->Modify(CKeloIcons::Load(trayIconId_), TrayTip());
}

// ---- Tray icon

HRESULT CMainDialog3::UpdateSysTrayIcon(int state) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!CUserSettings().GetSysTray() || !tray_) return hr;
  if (state == 1) state = hub_ && hub_->IsSignedIn() ? 2 : 5;
  if (state != 0) trayState_ = state;
  KillTimer(kAnimationTimer);
  animating_ = false;
  const int iconId = IconForState(trayState_, animationFrame_);
  if (trayState_ == 6 || trayState_ == 7) {
    animationFrame_ = (animationFrame_ + 1) % CKeloIcons::kFrameCount;
    SetTimer(kAnimationTimer, kAnimationMs);
    animating_ = true;
  }
  if (!iconId) return hr;
  const QIcon icon = CKeloIcons::Load(iconId);
  trayIconId_ = iconId;
  tray_->Modify(icon, TrayTip());
  if (window_) window_->SetStateIcon(icon);
  return hr;
}

HRESULT CMainDialog3::DoWindow() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  hr = hub_ ? hub_->ShowMainWindow() : ShowWindow(true);
  if (SUCCEEDED(hr)) SetForegroundWindow();
  return hr;
}

HRESULT CMainDialog3::DoSysTray() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_ || !tray_) return hr = E_UNEXPECTED;
  const bool sysTray = CUserSettings().GetSysTray();
  if (sysTray && !tray_->IsAdded()) tray_->Add(CKeloIcons::Load(CKeloIcons::kApplication), kProductName);
  if (sysTray && !CSysTrayIcon::IsTrayAvailable()) {
    // Hidden without a tray the window could only come back by starting the program again.
    window_->showMinimized();
    return hr;
  }
  return hr = hub_ ? hub_->HideMainWindow() : ShowWindow(false);
}

HRESULT CMainDialog3::ShowBalloonForWorkItem(int32_t itemId) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!hub_ || !tray_) return hr = E_UNEXPECTED;
  RefPtr<CKeloWorkQueue> queue = hub_->GetWorkQueue();
  if (!queue) return hr = E_FAIL;
  CKeloWorkItem* item = nullptr;
  if (FAILED(hr = queue->FindWorkItem(itemId, &item))) return hr;
  std::u16string text;
  if (FAILED(hr = item->GetDetailsText(&text))) return hr;
  return hr = tray_->ShowBalloon(kProductName, Q(text), kBalloonTimeoutMs);
}

HRESULT CMainDialog3::OnSysTrayEnablePlugin() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  CUserSettings settings;
  const bool enable = !settings.GetSkimmerEnabled();
  if (FAILED(hr = settings.SetSkimmerEnabled(enable))) return hr;
  UpdateSysTrayIcon(1);
  if (hub_) hr = enable ? hub_->EnableSkimmer() : hub_->DisableSkimmer();
  return hr;
}

HRESULT CMainDialog3::NewItem(const char16_t* itemType) {
  CKeloData bag;
  bag.Set(KeloField::kItemType, itemType);
  bag.Set(KeloField::kDestNumber, u"");
  // Through the hub, which keeps the bag being edited and puts in the default destination.
  // Signed out it has nothing to edit with; the page is still the one the user lands on.
  if (!hub_ || FAILED(hub_->EditData(&bag))) EditData(&bag);
  const HRESULT hr = DoWindow();
  // The user came to write: the cursor waits in the text, not in "Send To".
  QWidget* first = nullptr;
  if (itemType == std::u16string_view(KeloItemType::kText) && messageView_)
    first = messageView_->MessageEdit();
  if (itemType == std::u16string_view(KeloItemType::kContact) && contactView_)
    first = contactView_->NameEdit();
  if (first) first->setFocus(Qt::OtherFocusReason);
  return hr;
}

HRESULT CMainDialog3::OnSysTrayNewMessage() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  return hr = NewItem(KeloItemType::kText);
}

HRESULT CMainDialog3::OnSysTrayNewContact() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  return hr = NewItem(KeloItemType::kContact);
}

HRESULT CMainDialog3::OnSysTrayExit() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (hub_) hr = hub_->DoQuit();
  return hr;
}

HRESULT CMainDialog3::OnClose() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  CUserSettings settings;
  if (settings.GetRunInBackground()) return hr = DoSysTray();
  if (!settings.GetSysTray()) return hr = hub_ ? hub_->DoQuit() : ShowWindow(false);
  return hr = DoSysTray();
}

void CMainDialog3::OnTrayCommand(int command) {
  switch (command) {
    case CSysTrayIcon::kOpen:
    case CSysTrayIcon::kSignIn:  // signed out, the window opens on the sign-in page
      DoWindow();
      break;
    case CSysTrayIcon::kEnablePlugin:
      OnSysTrayEnablePlugin();
      break;
    case CSysTrayIcon::kSettings:
      ShowSettings();
      break;
    case CSysTrayIcon::kNewMessage:
      OnSysTrayNewMessage();
      break;
    case CSysTrayIcon::kNewContact:
      OnSysTrayNewContact();
      break;
    case CSysTrayIcon::kExit:
      OnSysTrayExit();
      break;
    default:
      break;
  }
}

// A single click opens the window, as the menu's first item does.
void CMainDialog3::OnTraySingleClick() { DoWindow(); }

void CMainDialog3::OnTrayMenuShowing() {
  if (tray_) tray_->PrepareMenu(CUserSettings().GetSkimmerEnabled(), hub_ && hub_->IsSignedIn());
}

LRESULT CMainDialog3::WindowProc(UINT message, WPARAM wParam, LPARAM, bool& handled) {
  if (message == WM_TIMER && wParam == kAnimationTimer) {
    UpdateSysTrayIcon(0);
    return 0;
  }
  if (message == WM_TIMER && wParam == CSysTrayIcon::kClickTimer) {
    if (tray_) tray_->OnClickTimer();
    return 0;
  }
  if (message == KeloMessages::ShowSettings) {
    ShowSettings();
    return 0;
  }
  handled = false;
  return 0;
}

// ---- Pages

HRESULT CMainDialog3::EditData(CKeloData* bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!bag) return hr = E_POINTER;
  if (!window_) return hr;
  if (messageView_ && FAILED(hr = messageView_->EditData(bag))) return hr;
  if (contactView_ && FAILED(hr = contactView_->EditData(bag))) return hr;
  if (!bag->HasField(KeloField::kItemType)) return hr;
  const std::u16string type = bag->GetValue(KeloField::kItemType, 0, nullptr);
  if (type == KeloItemType::kText) window_->Tabs()->setCurrentIndex(CMainWindow::kMessagePage);
  if (type == KeloItemType::kContact) window_->Tabs()->setCurrentIndex(CMainWindow::kContactPage);
  return hr;
}

// The compose page of the item being edited, as the user left it.
CKeloData CMainDialog3::Draft() const {
  const bool contact = hub_ && hub_->EditBag().ViewValue(KeloField::kItemType) == KeloItemType::kContact;
  if (contact && contactView_) return contactView_->Draft();
  if (messageView_) return messageView_->Draft();
  return hub_ ? hub_->EditBag() : CKeloData();
}

HRESULT CMainDialog3::WorkItemChanged(int32_t itemId) {
  return historyView_ ? historyView_->WorkItemChanged(itemId) : S_OK;
}
HRESULT CMainDialog3::AddWorkItem(int32_t itemId) {
  return historyView_ ? historyView_->WorkItemChanged(itemId) : S_OK;
}
HRESULT CMainDialog3::ContactChanged(int32_t contactId) {
  if (addressBookView_) addressBookView_->ContactChanged(contactId);
  if (messageView_) messageView_->RefreshDestinations();
  if (contactView_) contactView_->RefreshDestinations();
  return S_OK;
}

// ---- Dialogs

HRESULT CMainDialog3::ShowFirstRunDialog() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = E_UNEXPECTED;
  auto* dialog =
      new CFirstRunDialog(hub_ ? Q(hub_->UserValue(KeloField::kUserFirstName)) : QString(), window_.get());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Modal for the user, but the sign-in that shows it goes on at once.
  dialog->open();
  return hr;
}

int CMainDialog3::ShowPleaseWait(const std::u16string& text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return 0;
  QPointer<CPleaseWaitDialog> dialog = new CPleaseWaitDialog(Q(text), window_.get());
  pleaseWait_ = dialog;
  const int result = dialog->exec();
  pleaseWait_.clear();
  delete dialog.data();  // null when the window went while waiting
  return result;
}

HRESULT CMainDialog3::ClosePleaseWait(int result) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!pleaseWait_) return hr = S_FALSE;
  pleaseWait_->done(result);
  return hr;
}

HRESULT CMainDialog3::AskPremiumSend(int32_t itemId, const std::u16string& details, int* answer) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!answer) return hr = E_POINTER;
  *answer = 0;
  if (!window_ || !hub_) return hr;  // nobody to ask: premium credits are never spent unasked
  DoWindow();
  auto* box = new QMessageBox(QMessageBox::Question, kProductName, Q(PremiumQuestionText(itemId)),
                              QMessageBox::NoButton, window_.get());
  box->setObjectName(QStringLiteral("premiumQuestion"));
  box->setInformativeText(Q(details));
  QPushButton* send = box->addButton(QObject::tr("Send with premium credits"), QMessageBox::AcceptRole);
  send->setObjectName(QStringLiteral("premiumSend"));
  box->addButton(QMessageBox::Cancel)->setObjectName(QStringLiteral("premiumCancel"));
  box->setDefaultButton(QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // Answered later: the queue is not held (nor its lock, which other threads take) while
  // the user decides.
  QObject::connect(box, &QMessageBox::finished, box, [this, itemId, box, send](int) {
    OnPremiumAnswer(itemId, box->clickedButton() == send ? 1 : 0);
  });
  box->show();
  return hr = E_PENDING;
}

std::u16string CMainDialog3::PremiumQuestionText(int32_t itemId) {
  int32_t freeCost = 0, paidCost = 0;
  if (hub_) {
    if (RefPtr<CKeloWorkQueue> queue = hub_->GetWorkQueue())
      CHistoryDialog::WithItem(queue.get(), itemId,
                               [&](CKeloWorkItem* item) { item->GetCost(&freeCost, &paidCost); });
  }
  // The settings hold the balance of the answer that asks; the hub's copy follows later.
  int32_t left = CUserSettings().GetCreditsPaid();
  if (left < 0 && hub_) left = Strings::ToInt(hub_->UserValue(KeloField::kCreditsPaid));
  const auto credits = [](int64_t count) {
    return count == 1 ? StringTable::Get(kTextOnePremiumCredit)
                      : StringTable::FormatId(kTextPremiumCredits, {count});
  };
  // The service names the cost with its answer; without it only the balance is known.
  const QString cost = paidCost > 0 ? QObject::tr("This send takes %1.").arg(Q(credits(paidCost)))
                                    : QObject::tr("This send needs premium credits.");
  return (cost + u' ' + QObject::tr("You have %1 left.").arg(Q(credits(std::max(left, 0)))) + u' ' +
          QObject::tr("Send it using premium credits, or cancel it?"))
      .toStdU16String();
}

void CMainDialog3::OnPremiumAnswer(int32_t itemId, int answer) {
  if (!hub_) return;
  RefPtr<CKeloWorkQueue> queue = hub_->GetWorkQueue();
  if (!queue) return;
  // Declined, the send is cancelled; its text goes back to the compose page, not lost.
  std::unique_ptr<CKeloData> declined = answer ? nullptr : CHistoryDialog::CopyItemData(queue.get(), itemId);
  if (queue->AnswerPremiumQuestion(itemId, answer) != S_OK || !declined) return;
  // A draft begun meanwhile is not overwritten: the declined one stays in the sent items.
  if (!IsComposePageEmpty(*declined)) return;
  hub_->SendData(declined.get(), CCentralHub::kSendShowForEditing);
}

bool CMainDialog3::IsComposePageEmpty(CKeloData& bag) const {
  const std::u16string_view type =
      bag.HasField(KeloField::kItemType) ? bag.GetValue(KeloField::kItemType, 0, nullptr) : u"";
  if (type == KeloItemType::kText) return !messageView_ || messageView_->MessageText().empty();
  if (type == KeloItemType::kContact) return !contactView_ || contactView_->NameEdit()->text().isEmpty();
  return true;
}

HRESULT CMainDialog3::ShowNotice(int32_t, const WorkItemNotice& notice) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_) return hr = S_FALSE;
  auto* dialog = new CNoticeDialog(notice, window_.get());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  return hr;
}

HRESULT CMainDialog3::RegisterPasteHotKey(bool enable) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!hotKey_) return hr = E_UNEXPECTED;
  if (!enable) return hr = hotKey_->Unregister();
  if (!hub_) return hr = E_UNEXPECTED;
  return hr = hotKey_->Register(hub_->Handle());
}

// ---- The outcome of a send

HRESULT CMainDialog3::ShowSentItem(int32_t itemId) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!window_ || !historyView_) return hr = E_UNEXPECTED;
  window_->Tabs()->setCurrentWidget(historyView_);
  if (FAILED(hr = historyView_->SelectItem(itemId))) return hr;
  return hr = DoWindow();
}

namespace {

// What a plugin sends, the plugin hears the end of: the user is not interrupted for it.
bool IsUsersOwnItem(CCentralHub* hub, int32_t itemId) {
  RefPtr<CKeloWorkQueue> queue = hub ? hub->GetWorkQueue() : RefPtr<CKeloWorkQueue>();
  CKeloWorkItem* item = nullptr;
  return queue && SUCCEEDED(queue->FindWorkItem(itemId, &item)) &&
         item->GetPluginRecordId() == CKeloWorkItem::kNoPluginRecord;
}

}  // namespace

void CMainDialog3::OnWorkItemFinished(int32_t itemId, int32_t status) {
  if (!IsUsersOwnItem(hub_, itemId)) return;
  if (status == CKeloWorkItem::kDone) ConfirmSent(itemId);
  if (status == CKeloWorkItem::kError) ShowSendFailed(itemId);
}

namespace {

// The item's long status and details texts; false when the item is gone.
bool ItemTexts(CCentralHub* hub, int32_t itemId, std::u16string* status, std::u16string* details) {
  RefPtr<CKeloWorkQueue> queue = hub ? hub->GetWorkQueue() : RefPtr<CKeloWorkQueue>();
  if (!queue) return false;
  queue->Lock();
  CKeloWorkItem* item = nullptr;
  const bool found = SUCCEEDED(queue->FindWorkItem(itemId, &item));
  if (found) {
    item->GetLongStatusText(status);
    item->GetDetailsText(details);
  }
  queue->Unlock();
  return found;
}

}  // namespace

void CMainDialog3::ConfirmSent(int32_t itemId) {
  std::u16string status, details;
  if (!window_ || !ItemTexts(hub_, itemId, &status, &details)) return;
  // The details' first line names what went where; the rest is the message itself.
  QString what = Q(details).section(QLatin1Char('\n'), 0, 0).trimmed();
  if (what.endsWith(QLatin1Char(':'))) what.chop(1);
  const QString text = what.isEmpty() ? Q(status) : QStringLiteral("%1: %2").arg(Q(status), what);
  window_->ShowConfirmation(text, kConfirmationMs);
  // Put away in the tray, the window's status bar is out of sight.
  if (!IsWindowVisible() && tray_) tray_->ShowBalloon(kProductName, text, kConfirmationMs);
}

void CMainDialog3::ShowSendFailed(int32_t itemId) {
  std::u16string status, details;
  if (!window_ || !ItemTexts(hub_, itemId, &status, &details)) return;
  WorkItemNotice notice;
  notice.title = StringTable::Get(kItemNotSentTitle);
  notice.headline = u"This item was not sent.";
  notice.message = status;
  notice.details = details;
  auto* dialog = new CNoticeDialog(notice, window_.get());
  dialog->setObjectName(QStringLiteral("sendFailedNotice"));
  // The typed text is kept with the item: "Edit and Send" there brings it back.
  dialog->AddAction(QObject::tr("Show in Sent Items"), [this, itemId] { ShowSentItem(itemId); });
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  // Put away in the tray, the window and its notice may be out of sight.
  if (!IsWindowVisible() && tray_) tray_->ShowBalloon(Q(notice.title), Q(status), kBalloonTimeoutMs);
}
