#pragma once
// The global paste-to-phone key, Ctrl+Shift+V: a key grab on the X11 root window (also with
// Caps Lock and Num Lock held, which would otherwise hide the key). Each press is posted to
// the target window as WM_HOTKEY with id 9. Where no grab is possible (not X11, or another
// program holds the key) registration fails. Main thread only.
#include "platform/WinTypes.h"
#include "platform/messages/Window.h"

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <vector>

class CPasteHotKey : public QAbstractNativeEventFilter {
 public:
  static constexpr WPARAM kHotKeyId = 9;

  CPasteHotKey() = default;
  ~CPasteHotKey() override;
  CPasteHotKey(const CPasteHotKey&) = delete;
  CPasteHotKey& operator=(const CPasteHotKey&) = delete;

  // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) without X11, of ERROR_HOTKEY_ALREADY_REGISTERED
  // when another program holds the key.
  HRESULT Register(platform::HWND target);
  HRESULT Unregister();
  bool IsRegistered() const { return keycode_ != 0; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  platform::HWND target_ = 0;
  uint8_t keycode_ = 0;
  uint32_t root_ = 0;
  std::vector<uint16_t> grabbed_;  // the modifier sets grabbed
};
