/*
 * Wraps both views as QStrings without copying and lets Qt compare them case-insensitively.
 */
#include "platform/text/TextCase.h"

#include <QString>

namespace platform {

int TextCase::CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const QString qa = QString::fromRawData(reinterpret_cast<const QChar*>(a.data()), qsizetype(a.size()));
  const QString qb = QString::fromRawData(reinterpret_cast<const QChar*>(b.data()), qsizetype(b.size()));
  return qa.compare(qb, Qt::CaseInsensitive);
}

}  // namespace platform
