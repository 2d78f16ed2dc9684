/*
 * Grabs Ctrl+Shift+V on the X11 root window through the application's xcb connection and turns
 * matching presses into WM_HOTKEY messages for a target window. Register finds a key code for the
 * v keysym and grabs it under four modifier sets. On success it installs the object as a Qt native
 * event filter, which posts each matching press. Unregister, also run by the destructor, removes
 * the filter and the grabs. A nonzero keycode_ marks the registered state.
 */
#include "ui/PasteHotKey.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

#include <xcb/xcb.h>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>

namespace {

constexpr DWORD kErrorHotKeyAlreadyRegistered = 1409;
constexpr uint32_t kKeysymLowerV = 0x0076;
constexpr uint32_t kKeysymUpperV = 0x0056;
constexpr uint32_t kKeysymNumLock = 0xff7f;
// The X protocol's BadAccess error code, which a grab gets when another client already holds that
// key.
constexpr uint8_t kBadAccess = 10;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_connection_t* Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;  // null offscreen and on Wayland
}

// The key codes that produce a keysym.
std::vector<uint8_t> KeycodesOf(xcb_connection_t* c, uint32_t keysym) {
  std::vector<uint8_t> codes;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> map(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
  if (!map || map->keysyms_per_keycode == 0) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
  for (int i = 0; i < length; ++i) {
    // The keysym table holds keysyms_per_keycode entries per key code, so index i belongs to key
    // code first + i / keysyms_per_keycode. With 7 per code and first 8, index 385 gives 8 + 55 =
    // 63.
    if (syms[i] == keysym) codes.push_back(static_cast<uint8_t>(first + i / map->keysyms_per_keycode));
  }
  return codes;
}

// The modifier bit that Num Lock sets on this keyboard (usually Mod2).
uint16_t NumLockMask(xcb_connection_t* c) {
  const std::vector<uint8_t> numLock = KeycodesOf(c, kKeysymNumLock);
  XcbReply<xcb_get_modifier_mapping_reply_t> mods(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  // Mod2 is the fallback when the mapping cannot be read or no key produces Num Lock.
  if (!mods || numLock.empty()) return XCB_MOD_MASK_2;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.get());
  for (int mod = 0; mod < 8; ++mod) {
    for (int k = 0; k < mods->keycodes_per_modifier; ++k) {
      const xcb_keycode_t code = codes[mod * mods->keycodes_per_modifier + k];
      for (uint8_t n : numLock) {
        // Rows run Shift, Lock, Control, then Mod1 to Mod5, so a match in row 4 gives 1 << 4,
        // which is Mod2. A keycode of 0 is an empty slot and never matches.
        if (code && code == n) return static_cast<uint16_t>(1 << mod);
      }
    }
  }
  return XCB_MOD_MASK_2;
}

constexpr uint16_t kBaseModifiers = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;

}  // namespace

CPasteHotKey::~CPasteHotKey() { Unregister(); }

HRESULT CPasteHotKey::Register(platform::HWND target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (keycode_) {
    target_ = target;
    return hr;
  }
  xcb_connection_t* c = Connection();
  if (!c) return hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  std::vector<uint8_t> codes = KeycodesOf(c, kKeysymLowerV);
  // Falls back to the uppercase keysym for a layout with no lowercase entry.
  if (codes.empty()) codes = KeycodesOf(c, kKeysymUpperV);
  if (codes.empty()) return hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const uint8_t keycode = codes.front();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return hr = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  const uint16_t numLock = NumLockMask(c);
  const uint16_t variants[] = {kBaseModifiers, uint16_t(kBaseModifiers | XCB_MOD_MASK_LOCK),
                               uint16_t(kBaseModifiers | numLock),
                               uint16_t(kBaseModifiers | XCB_MOD_MASK_LOCK | numLock)};
  std::vector<uint16_t> grabbed;
  bool refused = false;
  for (uint16_t modifiers : variants) {
    xcb_void_cookie_t cookie = xcb_grab_key_checked(c, 1, screen->root, modifiers, keycode,
                                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    if (error) {
      refused = true;
      TraceMessage(2, "CPasteHotKey::Register: grab refused with X error %d", int(error->error_code));
      // BadAccess stops the loop. Other errors are logged and the next set is tried, but any error
      // still fails the whole registration.
      if (error->error_code == kBadAccess) break;
      continue;
    }
    grabbed.push_back(modifiers);
  }
  if (refused) {
    // Half a grab would steal the key only sometimes: give back what we took.
    for (uint16_t modifiers : grabbed) xcb_ungrab_key(c, keycode, screen->root, modifiers);
    xcb_flush(c);
    // Every refusal is reported as the key already being registered, whatever the X error was.
    return hr = HRESULT_FROM_WIN32(kErrorHotKeyAlreadyRegistered);
  }
  keycode_ = keycode;
  root_ = screen->root;
  grabbed_ = std::move(grabbed);
  target_ = target;
  // The filter is installed only after the state it checks has been set.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installNativeEventFilter(this);
  return hr;
}

HRESULT CPasteHotKey::Unregister() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // S_FALSE when nothing was registered, so a second call and the destructor do nothing.
  if (!keycode_) return hr = S_FALSE;
  if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  if (xcb_connection_t* c = Connection()) {
    for (uint16_t modifiers : grabbed_) xcb_ungrab_key(c, keycode_, root_, modifiers);
    xcb_flush(c);
  }
  grabbed_.clear();
  keycode_ = 0;
  target_ = 0;
  return hr;
}

bool CPasteHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (!keycode_ || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit marks an event sent by another client, so it is masked off.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
  if (press->detail != keycode_ || press->root != root_) return false;
  // Ctrl and Shift must both be held; Caps Lock and Num Lock bits may be set too.
  if ((press->state & kBaseModifiers) != kBaseModifiers) return false;
  platform::PostMessage(target_, WM_HOTKEY, kHotKeyId, 0);
  return true;
}
