#pragma once
// Three exclusive choices of a send-edit mode (always, when in doubt, never), as the
// contacts and messages pages of the options show them.
#include <QGroupBox>
#include <array>

class QRadioButton;

class CSendEditChoice : public QGroupBox {
 public:
  // texts: the choices for modes 3, 2 and 1, in this order.
  CSendEditChoice(const QString& title, const std::array<QString, 3>& texts, QWidget* parent = nullptr);

  // 1 to 3 (CUserSettings::SendEditMode); a mode outside that range selects nothing.
  void SetMode(int mode);
  // 0 when nothing is selected.
  int Mode() const;
  QRadioButton* Button(int mode) const;

 private:
  std::array<QRadioButton*, 3> buttons_{};  // modes 3, 2, 1
};
