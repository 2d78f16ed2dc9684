#pragma once
// The general page of the options: the program's switches, the update check and its
// interval. Controls are filled from the settings by LoadUserSettings and written back by
// SaveUserSettings; nothing is written before that.
#include <QWidget>
#include <cstdint>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class COptionsGeneral : public QWidget {
 public:
  // The interval choices, in list order, in seconds.
  static constexpr uint64_t kIntervals[] = {86400, 604800, 1209600, 2419200};

  // checkNow: "Check for updates now...".
  COptionsGeneral(std::function<void()> checkNow, bool signedIn, QWidget* parent = nullptr);

  void LoadUserSettings();
  void UpdateControls();
  void SaveUserSettings();

  // The list position of a stored interval, -1 for none of the choices.
  static int IntervalIndex(uint64_t seconds);

  QCheckBox* PageFilterBox() const { return pageFilter_; }
  QCheckBox* RemindersBox() const { return reminders_; }
  QLineEdit* CalendarField() const { return calendar_; }
  QPushButton* CalendarBrowseButton() const { return calendarBrowse_; }
  QCheckBox* PasteToPhoneBox() const { return pasteToPhone_; }
  QCheckBox* SysTrayBox() const { return sysTray_; }
  QCheckBox* RunInBackgroundBox() const { return runInBackground_; }
  QCheckBox* RunAtStartupBox() const { return runAtStartup_; }
  QCheckBox* HotTipsBox() const { return hotTips_; }
  QCheckBox* AskPremiumBox() const { return askPremium_; }
  QCheckBox* UpdateBox() const { return checkUpdates_; }
  QComboBox* IntervalList() const { return interval_; }
  QPushButton* CheckNowButton() const { return checkNow_; }

 private:
  QCheckBox* AddBox(const char* objectName, const QString& text);
  void ChooseCalendarFile();

  QCheckBox* pageFilter_ = nullptr;
  QCheckBox* reminders_ = nullptr;
  QLineEdit* calendar_ = nullptr;
  QPushButton* calendarBrowse_ = nullptr;
  QCheckBox* pasteToPhone_ = nullptr;
  QCheckBox* sysTray_ = nullptr;
  QCheckBox* runInBackground_ = nullptr;
  QCheckBox* runAtStartup_ = nullptr;
  QCheckBox* hotTips_ = nullptr;
  QCheckBox* askPremium_ = nullptr;
  QCheckBox* checkUpdates_ = nullptr;
  QComboBox* interval_ = nullptr;
  QPushButton* checkNow_ = nullptr;
  bool signedIn_;
};
