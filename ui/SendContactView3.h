#pragma once
// The compose view for a contact card: destinations, the contact's name and number, where it
// goes (phone and address book, only the address book, or only the phone) and whether as a
// vCard.
#include "core/KeloFieldNames.h"
#include "ui/SendBaseView3.h"

class QCheckBox;
class QRadioButton;
class QLineEdit;

class CSendContactView3 : public CSendBaseView3<CSendContactView3> {
 public:
  static constexpr const char16_t* kCostFreeKey = KeloField::kContactCostFree;
  static constexpr const char16_t* kCostPaidKey = KeloField::kContactCostPaid;

  CSendContactView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent = nullptr);

  QLineEdit* NameEdit() const { return name_; }
  QLineEdit* NumberEdit() const { return number_; }
  QRadioButton* AddAndSendButton() const { return addAndSend_; }
  QRadioButton* AddOnlyBox() const { return addOnly_; }
  QRadioButton* SendOnlyBox() const { return sendOnly_; }
  QCheckBox* VCardBox() const { return vCard_; }

  // One card, once there is something on it; none when it only goes into the book.
  int MessageCount() const;
  int CheckInput() const;
  void FillFields(CKeloData& bag);
  void WriteFields(CKeloData* bag);

 private:
  QLineEdit* name_;
  QLineEdit* number_;
  QRadioButton* addAndSend_;
  QRadioButton* addOnly_;
  QRadioButton* sendOnly_;
  QCheckBox* vCard_;
};
