#pragma once
// The "Send To" field of the compose views: destinations separated by ",", each looked up
// in the address book as the user types. A recognised destination is underlined, and bold
// green when sending to it is free or bold olive when its phone is registered with the
// service. Typing at the end of a destination completes it from the names and numbers of
// the book and drops down a list of the matching contacts; the address book opens as a
// picker too. Main thread only; the book's look-ups hand out copies.
#include "core/KeloData.h"

#include <QTextEdit>
#include <cstdint>
#include <string>
#include <vector>

class CContactPickerDialog;
class CUserContacts;
class QCompleter;
class QMouseEvent;
class QStandardItemModel;
class QStringListModel;
class QSyntaxHighlighter;

class CDestinationField : public QTextEdit {
 public:
  static constexpr QRgb kFreeColour = 0x008000;        // red 0, green 128, blue 0
  static constexpr QRgb kRegisteredColour = 0x808000;  // red 128, green 128, blue 0
  static constexpr QRgb kUnknownColour = 0xd00000;
  // Fewer digits than this make no phone number, not even a short code.
  static constexpr int kMinNumberDigits = 3;

  struct Entry {
    std::u16string text;     // trimmed
    int start = 0;           // position of the trimmed text in the field
    std::u16string itemKey;  // of the contact it names; empty when none
    CKeloData contact;       // a copy of that contact
  };

  // paidCostKey: the contact field that says what one send to it costs in premium credits.
  CDestinationField(const CUserContacts* book, std::u16string paidCostKey, QWidget* parent);
  ~CDestinationField() override;

  // The destinations as typed, with the contacts they name.
  static std::vector<Entry> Recognise(std::u16string_view text, const CUserContacts* book);
  std::vector<Entry> Entries() const;
  // What a bag's "dest-number" gets: the destinations joined by ","; the user's own entry
  // as "myself".
  std::u16string DestNumber() const;
  void SetDestinations(const QString& text);
  // The address book changed: look every destination up again.
  void Refresh();
  // Adds destinations behind those already there, separated by ", ".
  void AppendDestinations(const std::vector<std::u16string>& destinations);
  // Opens the address book as a picker; what the user picks is appended. The dialog closes
  // itself.
  CContactPickerDialog* OpenPicker();
  // The drop-down list of the contacts that match the destination being typed: each row
  // shows name and number, kInsertRole holds the text that choosing it puts in the field.
  static constexpr int kInsertRole = Qt::UserRole;
  static constexpr int kMaxListedMatches = 50;
  QCompleter* MatchList() const { return matches_; }

  // A destination that names no contact and is no phone number either: probably mistyped.
  static bool IsUnknown(const Entry& entry);
  // The format a recognised contact is drawn with, a red wavy underline with a tooltip for an
  // unknown destination; an invalid (default) format for a number outside the book.
  QTextCharFormat FormatFor(const Entry& entry) const;
  // The format drawn at a position of the field's text.
  QTextCharFormat FormatAt(int position) const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  // The destination being typed: from its first character to the caret.
  QString PrefixAtCaret(int* start) const;
  // Reads the book again when it changed since the last look; typing costs only the search.
  void TakeBook();
  void Complete();
  void ListMatches();
  void TakeMatch(const QString& text);
  // A press outside the open list closes it and still reaches what was pressed.
  void PassPressOn(const QMouseEvent& press);

  // A contact as the drop-down list searches and shows it.
  struct Listed {
    QString name, number, digits;
    bool nameIsUnique = false;
  };

  const CUserContacts* book_;
  std::u16string paidCostKey_;
  QStringListModel* model_;
  QCompleter* completer_;
  QStandardItemModel* matchModel_;
  QCompleter* matches_;
  QSyntaxHighlighter* highlighter_;
  // What TakeBook derived from the book, in name order, and the book's generation then.
  std::vector<Listed> listed_;
  uint64_t bookGeneration_ = 0;
  bool bookTaken_ = false;
};
