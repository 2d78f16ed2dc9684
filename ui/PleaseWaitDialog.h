#pragma once
// The modal wait of a sign-out while items are still being sent: it ends with 1 when the
// last send finished, or with 0 when the user chose to sign out at once (Cancel).
#include <QDialog>

class CPleaseWaitDialog : public QDialog {
 public:
  CPleaseWaitDialog(const QString& text, QWidget* parent);
};
