#pragma once
// The notification-area icon of the main window: its image and tip, its menu, the mouse
// rules (a single click counts only when no double click follows within the double-click
// time) and its balloons. Whether the desktop has a tray at all is asked of the desktop
// each time; without one the icon is simply not present and the program goes on with its
// window. Main thread only.
#include "platform/WinTypes.h"
#include "platform/messages/Window.h"

#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

class CSysTrayIcon : public QObject {
 public:
  // The commands of the tray menu, in menu order (with separators after the first three).
  enum Command : int {
    kOpen = 32779,
    kSignIn = 32790,
    kEnablePlugin = 32782,
    kSettings = 32783,
    kNewMessage = 32786,
    kNewContact = 32787,
    kExit = 32778,
  };
  static constexpr int kMenuId = 203;  // the menu's resource, also the icon's id
  static constexpr UINT_PTR kClickTimer = 9;
  static constexpr int kBalloonTextLimit = 256;
  static constexpr int kBalloonTitleLimit = 64;

  // What the icon reports of the mouse.
  enum class Mouse { kLeftButtonUp, kLeftDoubleClick, kRightButtonUp };

  // The window behind the icon: it owns the click timer (WM_TIMER kClickTimer comes back
  // as OnClickTimer) and carries out the commands.
  class Site {
   public:
    virtual platform::Window* TrayWindow() = 0;
    virtual void OnTrayCommand(int command) = 0;
    virtual void OnTraySingleClick() = 0;
    // The menu is about to open: PrepareMenu with the current settings.
    virtual void OnTrayMenuShowing() = 0;

   protected:
    ~Site() = default;
  };

  explicit CSysTrayIcon(Site* site);
  ~CSysTrayIcon() override;

  static bool IsTrayAvailable();
  // Adds the icon (or changes its image and tip when added before). S_FALSE when the
  // desktop has no tray: the icon appears on its own if a tray comes up later.
  HRESULT Add(const QIcon& icon, const QString& tip);
  HRESULT Modify(const QIcon& icon, const QString& tip);
  HRESULT Remove();
  bool IsAdded() const { return added_; }
  QString Tip() const { return tip_; }
  bool IsPresent() const { return added_ && IsTrayAvailable(); }

  bool BalloonsSupported() const;
  // S_FALSE when no balloon can be shown (no tray, or the desktop shows no messages).
  HRESULT ShowBalloon(const QString& title, const QString& text, int timeoutMs);
  // A text cut to at most `limit` UTF-16 units, never in the middle of a character.
  static QString Truncate(const QString& text, int limit);

  // The check mark of the browser plugin, the sends only while signed in, "Sign in" only
  // while signed out, the default item bold.
  HRESULT PrepareMenu(bool pluginEnabled, bool signedIn);
  QMenu* Menu() const { return menu_.get(); }
  QAction* Action(int command) const;
  // The configured default command, 0 for the first item.
  void SetDefaultItem(int command) { defaultItem_ = command; }
  int DefaultCommand() const;

  void OnMouse(Mouse event);
  void OnClickTimer();
  bool IsClickPending() const { return clickTimer_ != 0; }

 private:
  Site* site_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  bool added_ = false;
  QString tip_;
  int defaultItem_ = 0;
  UINT_PTR clickTimer_ = 0;
  bool doubleClicked_ = false;
  uint32_t doubleClickTick_ = 0;
};
