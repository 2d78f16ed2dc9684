#pragma once
// The program's icons by resource number, read from the image files beside the program:
// 128 the application, 203 signed in, 239 a failed send, 240 signed out, 257 to 262 the
// frames of the sending animation. Main thread only (QIcon).
#include <QIcon>
#include <QString>

class CKeloIcons {
 public:
  static constexpr int kApplication = 128;
  static constexpr int kSignedIn = 203;
  static constexpr int kSignedOut = 240;
  // Signed in, and the last send failed.
  static constexpr int kSendFailed = 239;
  static constexpr int kFirstFrame = 257;
  static constexpr int kFrameCount = 6;

  // The file name of a resource ("kelo-busy-3.png"); empty for a number we do not have.
  static QString FileName(int resourceId);
  // The icon, null when the number is unknown or its file is missing or unreadable.
  static QIcon Load(int resourceId);
};
