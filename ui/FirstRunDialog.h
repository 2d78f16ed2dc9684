#pragma once
// The welcome shown after the first sign-in of a user on this computer.
#include <QDialog>

class CFirstRunDialog : public QDialog {
 public:
  CFirstRunDialog(const QString& firstName, QWidget* parent);
};
