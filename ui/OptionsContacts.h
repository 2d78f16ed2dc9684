#pragma once
// The contacts page of the options: when a contact is shown for editing before it is sent,
// and how sure the page filter must be before it offers a contact found in a web page.
#include <QWidget>

class CSendEditChoice;
class QSlider;

class COptionsContacts : public QWidget {
 public:
  // The slider's range is the score range of "minscore-vcard"; a higher score finds fewer,
  // surer contacts.
  static constexpr int kMinScore = 0;
  static constexpr int kMaxScore = 100;
  static constexpr int kScoreStep = 10;

  explicit COptionsContacts(QWidget* parent = nullptr);

  void LoadUserSettings();
  void UpdateControls() {}
  void SaveUserSettings();

  CSendEditChoice* EditChoice() const { return edit_; }
  QSlider* AccuracySlider() const { return accuracy_; }

 private:
  CSendEditChoice* edit_ = nullptr;
  QSlider* accuracy_ = nullptr;
};
