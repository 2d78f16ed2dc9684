/*
 * Reaches the desktop clipboard through the running Qt application, converting between QString and
 * UTF-16 strings.
 */
#include "platform/messages/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace platform {
namespace {

QClipboard* DesktopClipboard() {
  // qobject_cast gives null both when there is no application and when the application is not a
  // GUI one, so both cases report E_UNEXPECTED.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  return app ? app->clipboard() : nullptr;
}

}  // namespace

HRESULT Clipboard::GetText(std::u16string* text) {
  if (!text) return E_POINTER;
  text->clear();
  QClipboard* clipboard = DesktopClipboard();
  if (!clipboard) return E_UNEXPECTED;
  *text = clipboard->text().toStdU16String();
  return S_OK;
}

HRESULT Clipboard::SetText(std::u16string_view text) {
  QClipboard* clipboard = DesktopClipboard();
  if (!clipboard) return E_UNEXPECTED;
  clipboard->setText(QString::fromUtf16(text.data(), qsizetype(text.size())));
  return S_OK;
}

}  // namespace platform
