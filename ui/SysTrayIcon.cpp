/*
 * Puts the program's icon in the desktop tray through QSystemTrayIcon and turns its activations
 * into calls on a Site. The constructor builds the context menu once from kMenu, and each action
 * carries its command as data. Add creates the tray icon lazily and attaches that menu, Modify
 * updates the icon or falls back to Add, and Remove destroys it, as the destructor does. Left
 * clicks are held for one double-click interval by a timer on the site's window, so OnClickTimer
 * reports a single click only when no double click came first.
 */
#include "ui/SysTrayIcon.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/kernel/TickCount.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

struct MenuEntry {
  int command;  // 0: separator
  const char* text;
};

// The menu in display order. Its first entry also serves as the default command when none is
// configured.
constexpr MenuEntry kMenu[] = {
    {CSysTrayIcon::kOpen, "&Open Kelo Swoop"},
    {CSysTrayIcon::kSignIn, "Sign &in..."},
    {0, nullptr},
    {CSysTrayIcon::kEnablePlugin, "Enable browser &plugin"},
    {CSysTrayIcon::kSettings, "&Settings..."},
    {0, nullptr},
    {CSysTrayIcon::kNewMessage, "Send New &Message"},
    {CSysTrayIcon::kNewContact, "Send New &Contact"},
    {CSysTrayIcon::kExit, "&Quit"},
};

}  // namespace

CSysTrayIcon::CSysTrayIcon(Site* site) : site_(site), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("trayMenu"));
  // Each action keeps its command in data(), which Action and PrepareMenu search. The lambda
  // copies the command, so each action reports its own.
  for (const MenuEntry& entry : kMenu) {
    if (!entry.command) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromUtf8(entry.text));
    action->setData(entry.command);
    if (entry.command == kEnablePlugin) action->setCheckable(true);
    const int command = entry.command;
    QObject::connect(action, &QAction::triggered, this, [this, command] { site_->OnTrayCommand(command); });
  }
  // Every opening of the menu goes through the site first, so check marks and enabled states are
  // refreshed each time.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] { site_->OnTrayMenuShowing(); });
}

CSysTrayIcon::~CSysTrayIcon() { Remove(); }

bool CSysTrayIcon::IsTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

HRESULT CSysTrayIcon::Add(const QIcon& icon, const QString& tip) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // The QSystemTrayIcon is built once and kept across later Add calls, so the menu and the
  // activation handler are attached only once. Remove destroys it, and the next Add builds it
  // anew.
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason why) {
                       if (why == QSystemTrayIcon::Trigger) OnMouse(Mouse::kLeftButtonUp);
                       if (why == QSystemTrayIcon::DoubleClick) OnMouse(Mouse::kLeftDoubleClick);
                       if (why == QSystemTrayIcon::Context) OnMouse(Mouse::kRightButtonUp);
                     });
  }
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  tip_ = tip;
  if (!added_) {
    // Shown even without a tray: the icon then appears when a tray comes up.
    icon_->show();
    added_ = true;
  }
  // The icon stays added even here, so IsAdded is true while IsPresent stays false until a tray
  // exists.
  if (!IsTrayAvailable()) hr = S_FALSE;
  return hr;
}

HRESULT CSysTrayIcon::Modify(const QIcon& icon, const QString& tip) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Before Add there is no icon to change, so Modify does the whole Add.
  if (!added_) return hr = Add(icon, tip);
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  tip_ = tip;
  return hr;
}

HRESULT CSysTrayIcon::Remove() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Dropping a pending click keeps OnClickTimer from reporting it after removal. tip_ is left
  // alone, so Tip still answers.
  if (clickTimer_ && site_->TrayWindow()) site_->TrayWindow()->KillTimer(clickTimer_);
  clickTimer_ = 0;
  if (icon_) {
    icon_->hide();
    icon_.reset();
  }
  added_ = false;
  return hr;
}

bool CSysTrayIcon::BalloonsSupported() const { return QSystemTrayIcon::supportsMessages(); }

// With limit 64, a 70-unit text whose unit at index 63 is a high surrogate comes back with 63
// units, dropping the pair whole. A text of 64 units or fewer comes back unchanged.
QString CSysTrayIcon::Truncate(const QString& text, int limit) {
  if (text.size() <= limit) return text;
  int size = limit;
  if (size > 0 && text.at(size - 1).isHighSurrogate()) --size;
  return text.left(size);
}

HRESULT CSysTrayIcon::ShowBalloon(const QString& title, const QString& text, int timeoutMs) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!IsPresent() || !BalloonsSupported()) return hr = S_FALSE;
  icon_->showMessage(Truncate(title, kBalloonTitleLimit), Truncate(text, kBalloonTextLimit),
                     QSystemTrayIcon::Information, timeoutMs);
  return hr;
}

QAction* CSysTrayIcon::Action(int command) const {
  for (QAction* action : menu_->actions()) {
    // Separators carry no command data, so they read as 0; the isSeparator test keeps them from
    // ever matching.
    if (action->data().toInt() == command && !action->isSeparator()) return action;
  }
  return nullptr;
}

int CSysTrayIcon::DefaultCommand() const {
  // A configured command counts only if some action carries it. Otherwise, and when 0 is
  // configured, kOpen is the default.
  if (defaultItem_ && Action(defaultItem_)) return defaultItem_;
  return kMenu[0].command;
}

HRESULT CSysTrayIcon::PrepareMenu(bool pluginEnabled, bool signedIn) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  Action(kEnablePlugin)->setChecked(pluginEnabled);
  Action(kNewMessage)->setEnabled(signedIn);
  Action(kNewContact)->setEnabled(signedIn);
  Action(kSignIn)->setVisible(!signedIn);
  const int defaultCommand = DefaultCommand();
  // Every action's font is reset, so after SetDefaultItem the old default loses its bold at the
  // next opening.
  for (QAction* action : menu_->actions()) {
    QFont font = action->font();
    font.setBold(!action->isSeparator() && action->data().toInt() == defaultCommand);
    action->setFont(font);
  }
  menu_->setDefaultAction(Action(defaultCommand));
  return hr;
}

void CSysTrayIcon::OnMouse(Mouse event) {
  platform::Window* window = site_->TrayWindow();
  switch (event) {
    case Mouse::kLeftButtonUp: {
      // The release that ends a double click is not a click of its own.
      const bool afterDoubleClick = doubleClicked_ && platform::TickCount::Now() - doubleClickTick_ <=
                                                          uint32_t(QApplication::doubleClickInterval());
      doubleClicked_ = false;
      // The flag is cleared first, so only one release per double click is skipped. A release
      // while the timer runs doesn't restart it.
      if (afterDoubleClick || clickTimer_) return;
      if (window) clickTimer_ = window->SetTimer(kClickTimer, QApplication::doubleClickInterval());
      break;
    }
    case Mouse::kLeftDoubleClick:
      // Cancelling the timer keeps the pair's first click from also counting as a single click.
      if (clickTimer_ && window) window->KillTimer(clickTimer_);
      clickTimer_ = 0;
      doubleClicked_ = true;
      doubleClickTick_ = platform::TickCount::Now();
      site_->OnTrayCommand(DefaultCommand());
      break;
    case Mouse::kRightButtonUp:
      // The desktop opens the menu itself; aboutToShow prepares it.
      break;
  }
}

void CSysTrayIcon::OnClickTimer() {
  platform::Window* window = site_->TrayWindow();
  if (window) window->KillTimer(kClickTimer);
  // A timer message can still arrive after a double click or Remove cleared clickTimer_, and it is
  // then ignored.
  if (!clickTimer_) return;
  clickTimer_ = 0;
  site_->OnTraySingleClick();
}
