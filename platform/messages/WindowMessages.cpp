#include "platform/messages/WindowMessages.h"

#include <QString>

namespace platform {

UINT RegisterWindowMessage(std::u16string_view name) {
  if (name.empty()) return 0;
  // FNV-1a over the folded UTF-16 units: fixed across processes, builds and machines.
  const QString folded = QString::fromUtf16(name.data(), qsizetype(name.size())).toCaseFolded();
  uint32_t hash = 2166136261u;
  for (QChar c : folded) {
    hash ^= c.unicode();
    hash *= 16777619u;
  }
  return 0xC000u + (hash % 0x4000u);
}

}  // namespace platform
