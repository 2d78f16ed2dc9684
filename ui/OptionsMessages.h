#pragma once
// The messages page of the options: when a message is shown for editing before it is sent.
#include <QWidget>

class CSendEditChoice;

class COptionsMessages : public QWidget {
 public:
  explicit COptionsMessages(QWidget* parent = nullptr);

  void LoadUserSettings();
  void UpdateControls() {}
  void SaveUserSettings();

  CSendEditChoice* EditChoice() const { return edit_; }

 private:
  CSendEditChoice* edit_ = nullptr;
};
