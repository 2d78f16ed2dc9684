#pragma once
// The compose view for a text message: destinations, the text, and what sending it takes.
#include "core/KeloFieldNames.h"
#include "ui/SendBaseView3.h"

class QPlainTextEdit;

class CSendMessageView3 : public CSendBaseView3<CSendMessageView3> {
 public:
  static constexpr const char16_t* kCostFreeKey = KeloField::kTextCostFree;
  static constexpr const char16_t* kCostPaidKey = KeloField::kTextCostPaid;

  CSendMessageView3(CCentralHub* hub, const CUserContacts* book, QWidget* parent = nullptr);

  QPlainTextEdit* MessageEdit() const { return message_; }
  // The text as it will be sent (line breaks as line feeds).
  std::u16string MessageText() const;
  // A contact bag written out as text, one line per part of the name and address.
  static std::u16string ContactAsText(CKeloData& bag);

  int MessageCount() const;
  int CheckInput() const;
  void FillFields(CKeloData& bag);
  void WriteFields(CKeloData* bag);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ShowCharacters();

  QPlainTextEdit* message_;
  QLabel* characters_;
};
