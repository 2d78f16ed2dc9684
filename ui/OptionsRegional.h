#pragma once
// The regional page of the options: the regions of the central configuration file, each
// with its name, an example of its format and a tick. Codes are stored comma-separated in
// "Regions"; a stored code that the file does not list is kept, shown as unknown.
#include <QWidget>
#include <string>
#include <vector>

class QLabel;
class QListWidget;

class COptionsRegional : public QWidget {
 public:
  static constexpr char16_t kSeparator = u',';
  // The role of an item that holds its region's code.
  static constexpr int kCodeRole = Qt::UserRole;

  explicit COptionsRegional(QWidget* parent = nullptr);

  void LoadUserSettings();
  void UpdateControls();
  void SaveUserSettings();

  // The codes of a stored "Regions" text, in order, blanks trimmed, empty ones left out.
  static std::vector<std::u16string> SplitCodes(std::u16string_view regions);

  QListWidget* RegionList() const { return list_; }
  QLabel* NoRegionsLabel() const { return noRegions_; }

 private:
  void AddRegion(const QString& code, const QString& name, const QString& example, bool ticked);

  QListWidget* list_ = nullptr;
  QLabel* noRegions_ = nullptr;
  int listed_ = 0;  // regions the file lists
};
