#pragma once
// The address book as a picker for the "Send To" field: the user selects one or more
// contacts (searching as on the address-book page) and confirms. Main thread only.
#include <QDialog>
#include <string>
#include <vector>

class CAddressBookView3;
class CUserContacts;
class QPushButton;

class CContactPickerDialog : public QDialog {
 public:
  CContactPickerDialog(const CUserContacts* book, QWidget* parent);

  // The numbers of the selected contacts, top to bottom; contacts without one are left out.
  std::vector<std::u16string> PickedNumbers() const;
  CAddressBookView3* View() const { return view_; }
  QPushButton* PickButton() const { return pick_; }

 private:
  CAddressBookView3* view_;
  QPushButton* pick_;
};
