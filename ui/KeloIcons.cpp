/*
 * Maps the program's icon numbers to image files in the program folder and loads them as icons.
 * Load asks FileName for the name, reads that file beside the program, and keeps each icon it
 * reads in a static cache for later calls.
 */
#include "ui/KeloIcons.h"

#include "core/TraceLog.h"
#include "platform/folders/KnownFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPixmap>

QString CKeloIcons::FileName(int resourceId) {
  switch (resourceId) {
    case kApplication:
      return QStringLiteral("kelo-app.png");
    case kSignedIn:
      return QStringLiteral("kelo-signed-in.png");
    case kSignedOut:
      return QStringLiteral("kelo-signed-out.png");
    case kSendFailed:
      return QStringLiteral("kelo-send-failed.png");
    default:
      break;
  }
  // Frame numbers become file names counted from 1: 259 gives 259 - 257 + 1 = 3, so
  // "kelo-busy-3.png". Only 257 to 262 pass this check.
  if (resourceId >= kFirstFrame && resourceId < kFirstFrame + kFrameCount) {
    return QStringLiteral("kelo-busy-%1.png").arg(resourceId - kFirstFrame + 1);
  }
  return {};
}

QIcon CKeloIcons::Load(int resourceId) {
  // The animation asks for a frame every 120 ms: read each file once.
  static QHash<int, QIcon> cache;
  if (auto found = cache.constFind(resourceId); found != cache.constEnd()) return *found;
  const QString name = FileName(resourceId);
  if (name.isEmpty()) return {};
  const QString path = QDir(QString::fromStdString(platform::KnownFolders::ProgramFolder())).filePath(name);
  QPixmap pixmap(path);
  // A missing or unreadable file is not cached, so each later call reads the file again and writes
  // the trace again.
  if (pixmap.isNull()) {
    TraceMessage(2, "CKeloIcons::Load: cannot read %s",
                 QFileInfo(path).absoluteFilePath().toStdString().c_str());
    return {};
  }
  QIcon icon(pixmap);
  cache.insert(resourceId, icon);
  return icon;
}
