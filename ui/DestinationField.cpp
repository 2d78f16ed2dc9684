/*
 * Implements a destinations editor in which comma-separated names and numbers are checked against
 * the address book as one types. Recognise splits the text and looks each piece up, and both the
 * highlighter and DestNumber use its entries, so what is drawn as known is also what is sent. On
 * each key, keyPressEvent refreshes a cached copy of the book through TakeBook, completes the
 * current piece inline through completer_, and lists matching contacts in the matches_ popup;
 * TakeMatch writes the chosen one in place. Pasted, set and picked text all have their line breaks
 * turned into commas.
 */
#include "ui/DestinationField.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "hub/UserContacts.h"
#include "ui/ContactPickerDialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QHash>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolTip>
#include <QWindow>

namespace {

bool IsBlank(char16_t c) { return QChar(c).isSpace(); }

// Keeps only the digits: "+1 (555) 0100" gives "15550100".
QString Digits(const QString& text) {
  QString digits;
  for (const QChar c : text) {
    if (c.isDigit()) digits += c;
  }
  return digits;
}

// A name matches at the start of any of its words; a number by its digits, so "555 01"
// finds "+1 (555) 0100" as well.
bool NameMatches(const QString& name, const QString& prefix) {
  if (name.startsWith(prefix, Qt::CaseInsensitive)) return true;
  // Each space starts a new word, so "smith" matches "Ann Smith" from its second word.
  for (qsizetype at = name.indexOf(u' '); at >= 0; at = name.indexOf(u' ', at + 1)) {
    if (QStringView(name).mid(at + 1).startsWith(prefix, Qt::CaseInsensitive)) return true;
  }
  return false;
}

// prefixDigits: the digits of the prefix, or empty when it holds a letter.
bool NumberMatches(const QString& number, const QString& numberDigits, const QString& prefix,
                   const QString& prefixDigits) {
  // The prefix is first compared as written, so "+1 5" matches a number beginning "+1 5"; failing
  // that, its digits alone are searched for anywhere in the number's digits.
  if (number.startsWith(prefix, Qt::CaseInsensitive)) return true;
  return !prefixDigits.isEmpty() && numberDigits.contains(prefixDigits);
}

// Any letter makes the prefix a name search, so it returns empty and no digit match is tried;
// "5-5" gives "55".
QString SearchDigits(const QString& prefix) {
  for (const QChar c : prefix) {
    if (c.isLetter()) return QString();
  }
  return Digits(prefix);
}

// Empty for a missing field; otherwise a copy of the value GetValue returns at index 0, which is
// called through a const_cast because the bag is const here.
std::u16string Field(const CKeloData& bag, const char16_t* name) {
  return bag.HasField(name) ? std::u16string(const_cast<CKeloData&>(bag).GetValue(name, 0, nullptr))
                            : std::u16string();
}

// Draws the recognised destinations without touching the text or its undo history.
class RecognitionHighlighter : public QSyntaxHighlighter {
 public:
  RecognitionHighlighter(CDestinationField* field, const CUserContacts* book)
      : QSyntaxHighlighter(field->document()), field_(field), book_(book) {}

 protected:
  // Formats each recognised piece from its start offset; known contacts and unknown text are
  // marked, while a plausible number outside the book keeps the plain format.
  void highlightBlock(const QString& text) override {
    for (const auto& entry : CDestinationField::Recognise(text.toStdU16String(), book_)) {
      if (entry.itemKey.empty() && !CDestinationField::IsUnknown(entry)) continue;
      setFormat(entry.start, int(entry.text.size()), field_->FormatFor(entry));
    }
  }

 private:
  CDestinationField* field_;
  const CUserContacts* book_;
};

}  // namespace

// Sets up plain-text editing and two completers over separate models: completer_ is only queried
// by Complete and is never attached to the widget, while matches_ shows matchModel_ as a popup
// beside the field.
CDestinationField::CDestinationField(const CUserContacts* book, std::u16string paidCostKey, QWidget* parent)
    : QTextEdit(parent), book_(book), paidCostKey_(std::move(paidCostKey)) {
  setAcceptRichText(false);
  setTabChangesFocus(true);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setPlaceholderText(tr("Names or numbers, separated by commas"));
  model_ = new QStringListModel(this);
  completer_ = new QCompleter(model_, this);
  completer_->setCaseSensitivity(Qt::CaseInsensitive);
  completer_->setModelSorting(QCompleter::CaseInsensitivelySortedModel);
  completer_->setCompletionMode(QCompleter::InlineCompletion);
  matchModel_ = new QStandardItemModel(this);
  matches_ = new QCompleter(matchModel_, this);
  matches_->setObjectName(QStringLiteral("destinationMatches"));
  matches_->setWidget(this);
  matches_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
  matches_->setMaxVisibleItems(8);
  QObject::connect(matches_, qOverload<const QModelIndex&>(&QCompleter::activated), this,
                   [this](const QModelIndex& index) { TakeMatch(index.data(kInsertRole).toString()); });
  // Attached to the field's document, so it formats blocks again as the text changes.
  highlighter_ = new RecognitionHighlighter(this, book_);
  // A list of suggestions is no menu: a click on Send while it is open must send, not only
  // close the list, as the desktop does with popups. The press is passed on here, once.
  matches_->popup()->setAttribute(Qt::WA_NoMouseReplay);
  matches_->popup()->installEventFilter(this);
}

CDestinationField::~CDestinationField() = default;

// Splits the text on commas, trims blanks and drops empty pieces, so "Ann, ,555 0100," gives two
// entries; start holds each trimmed piece's offset in the text, which the highlighter uses.
std::vector<CDestinationField::Entry> CDestinationField::Recognise(std::u16string_view text,
                                                                   const CUserContacts* book) {
  std::vector<Entry> entries;
  size_t pieceStart = 0;
  // The <= also reads the piece after the last comma, or the whole text when there is none; an
  // empty string yields no entry.
  while (pieceStart <= text.size()) {
    size_t pieceEnd = text.find(u',', pieceStart);
    if (pieceEnd == std::u16string_view::npos) pieceEnd = text.size();
    size_t first = pieceStart, last = pieceEnd;
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    if (last > first) {
      Entry entry;
      entry.text = std::u16string(text.substr(first, last - first));
      entry.start = int(first);
      // The contact whose name (else number) begins with the destination and sorts first;
      // only an exact match, ignoring case, names it.
      CKeloData found;
      // The search stops at the first field with any prefix match: if "Ann" finds "Anna" by name,
      // numbers are not tried and the entry stays unmatched.
      if (book) {
        for (const char16_t* field : {KeloField::kName, KeloField::kNumber}) {
          if (!book->FindByField(field, entry.text, CUserContacts::Match::kPrefix, &found)) continue;
          if (Strings::EqualsNoCase(Field(found, field), entry.text)) {
            entry.itemKey = Field(found, KeloField::kItemKey);
            entry.contact = std::move(found);
          }
          break;
        }
      }
      entries.push_back(std::move(entry));
    }
    pieceStart = pieceEnd + 1;
  }
  return entries;
}

std::vector<CDestinationField::Entry> CDestinationField::Entries() const {
  return Recognise(toPlainText().toStdU16String(), book_);
}

// Joins the entries with bare commas; an entry whose item key equals the string table's self entry
// is sent as that string, and every other entry exactly as typed.
std::u16string CDestinationField::DestNumber() const {
  const std::u16string myself = StringTable::Get(StringTable::kMyself);
  std::u16string joined;
  for (const Entry& entry : Entries()) {
    if (!joined.empty()) joined += u',';
    joined += entry.itemKey == myself ? myself : entry.text;
  }
  return joined;
}

void CDestinationField::SetDestinations(const QString& text) {
  QString line = text;
  // CRLF is replaced first, so "a\r\nb" becomes "a,b" rather than "a,,b".
  line.replace(QStringLiteral("\r\n"), QStringLiteral(",")).replace(u'\n', u',').replace(u'\r', u',');
  setPlainText(line);
  // The caret moves to the end, so typing continues after the set text.
  moveCursor(QTextCursor::End);
}

// Runs recognition over the whole text again, for example after the book changes, since
// highlighting otherwise follows only edits.
void CDestinationField::Refresh() { highlighter_->rehighlight(); }

// An entry is unknown when it matches no contact and either holds a character other than digits,
// blanks and "+-()." or has fewer than kMinNumberDigits digits; "Bob" is unknown from its first
// letter.
bool CDestinationField::IsUnknown(const Entry& entry) {
  if (!entry.itemKey.empty()) return false;
  int digits = 0;
  for (const char16_t c : entry.text) {
    if (QChar(c).isDigit()) {
      ++digits;
    } else if (!IsBlank(c) && std::u16string_view(u"+-().").find(c) == std::u16string_view::npos) {
      return true;
    }
  }
  return digits < kMinNumberDigits;
}

// Unknown entries get a wavy underline, a colour and a tooltip. Known ones are underlined, and
// bold in the free colour when the cost field named at construction is "0", else bold in the
// registered colour when the contact is registered.
QTextCharFormat CDestinationField::FormatFor(const Entry& entry) const {
  QTextCharFormat format;
  if (IsUnknown(entry)) {
    format.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    format.setUnderlineColor(QColor(kUnknownColour));
    format.setForeground(QColor(kUnknownColour));
    format.setToolTip(tr("Not in your address book and not a phone number"));
    return format;
  }
  // A plausible number outside the book keeps the default format.
  if (entry.itemKey.empty()) return format;
  format.setFontUnderline(true);
  if (Field(entry.contact, paidCostKey_.c_str()) == u"0") {
    format.setFontWeight(QFont::Bold);
    format.setForeground(QColor(kFreeColour));
  } else if (Field(entry.contact, KeloField::kKeloRegistered) == u"1") {
    format.setFontWeight(QFont::Bold);
    format.setForeground(QColor(kRegisteredColour));
  }
  return format;
}

// Finds the highlighter's format at a document position by searching the ranges of the block's
// layout; an empty format means none applies.
QTextCharFormat CDestinationField::FormatAt(int position) const {
  const QTextBlock block = document()->findBlock(position);
  if (!block.isValid() || !block.layout()) return QTextCharFormat();
  const int offset = position - block.position();
  for (const QTextLayout::FormatRange& range : block.layout()->formats()) {
    // Ranges are half-open: one with start 4 and length 3 covers offsets 4 to 6.
    if (offset >= range.start && offset < range.start + range.length) return range.format;
  }
  return QTextCharFormat();
}

// The highlighter's formats live in the layout, where the text control's own tooltip does not
// look: the mark on an unknown destination explains itself here.
bool CDestinationField::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QTextEdit::event(event);
  auto* help = static_cast<QHelpEvent*>(event);
  // The tooltip point is mapped into the viewport, where document coordinates begin, before asking
  // which text position lies under it.
  const QString tip =
      FormatAt(cursorForPosition(viewport()->mapFrom(this, help->pos())).position()).toolTip();
  if (tip.isEmpty()) {
    QToolTip::hideText();
    // With no text, any tooltip still showing is hidden, so nothing stays up over a plain
    // destination.
    event->ignore();
  } else {
    QToolTip::showText(help->globalPos(), tip, this);
  }
  // The event counts as handled either way, so the base class shows no tooltip of its own.
  return true;
}

bool CDestinationField::eventFilter(QObject* watched, QEvent* event) {
  QWidget* popup = matches_->popup();
  // A press outside the open popup's own rectangle is a click elsewhere; it is passed on and
  // consumed, so it does not merely close the popup.
  if (watched == popup && event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    if (!popup->rect().contains(press->position().toPoint())) {
      PassPressOn(*press);
      return true;
    }
  }
  return QTextEdit::eventFilter(watched, event);
}

// Closes the popup, then sends the press again to the native window under the pointer, but only
// when the widget there belongs to this field's window; presses anywhere else are dropped.
void CDestinationField::PassPressOn(const QMouseEvent& press) {
  const QPoint global = press.globalPosition().toPoint();
  matches_->popup()->hide();
  QWidget* target = QApplication::widgetAt(global);
  QWindow* handle = window()->windowHandle();
  if (!target || target->window() != window() || !handle) return;
  // The replay goes to the native window in window coordinates, so Qt routes it to the widget
  // under the point like a real press.
  const QPointF local = handle->mapFromGlobal(global);
  // At once, not posted: a quick click's release is already waiting behind this press.
  QMouseEvent replay(QEvent::MouseButtonPress, local, local, press.globalPosition(), press.button(),
                     press.buttons(), press.modifiers());
  QCoreApplication::sendEvent(handle, &replay);
}

void CDestinationField::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // The drop-down list takes these itself while it is open.
  if (matches_->popup()->isVisible() &&
      (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape || key == Qt::Key_Tab ||
       key == Qt::Key_Backtab)) {
    event->ignore();
    return;
  }
  // One line of destinations: Enter belongs to the dialog, not to the text.
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    event->ignore();
    return;
  }
  // The typed text is read before the base class handles the key.
  const QString typed = event->text();
  QTextEdit::keyPressEvent(event);
  // Combinations with Ctrl, Alt or Meta never count as typing, whatever text they carry.
  const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  const bool printable = !command && !typed.isEmpty() && typed.at(0).isPrint();
  // A comma ends a destination, so typing one starts a new piece instead of completing.
  const bool inDestination = printable && !typed.contains(u',');
  // A typed comma closes the popup; arrows and other keys that neither type nor delete leave it as
  // it is.
  if (!inDestination && key != Qt::Key_Backspace && key != Qt::Key_Delete) {
    if (printable) matches_->popup()->hide();
    return;
  }
  TakeBook();
  // Inline completion follows typing only; after Backspace or Delete it would add back what was
  // just removed, so those keys only refresh the list.
  if (inDestination) Complete();
  ListMatches();
}

// Returns the text from after the last comma before the caret, less leading blanks, up to the
// caret: in "Ann, Bo" with the caret at the end, the prefix is "Bo" and start is 5.
QString CDestinationField::PrefixAtCaret(int* start) const {
  const QString text = toPlainText();
  const int caret = textCursor().position();
  int from = caret > 0 ? int(text.lastIndexOf(u',', caret - 1)) + 1 : 0;
  while (from < caret && text.at(from).isSpace()) ++from;
  if (start) *start = from;
  return text.mid(from, caret - from);
}

// Rebuilds the cached contacts and completion strings only on first use or when the book's
// generation has changed since the last build.
void CDestinationField::TakeBook() {
  if (!book_) return;
  const uint64_t generation = book_->Generation();
  if (bookTaken_ && generation == bookGeneration_) return;
  bookTaken_ = true;
  bookGeneration_ = generation;
  listed_.clear();
  QStringList candidates;
  QHash<QString, int> nameCount;
  for (const CKeloData& contact : book_->GetContacts()) {
    // Contacts marked deleted never appear in suggestions.
    if (Field(contact, KeloField::kDeleted) == u"1") continue;
    Listed listed;
    listed.name = QString::fromStdU16String(Field(contact, KeloField::kName));
    listed.number = QString::fromStdU16String(Field(contact, KeloField::kNumber));
    listed.digits = Digits(listed.number);
    // Names are counted case-folded, so "ann" and "Ann" count as one shared name.
    ++nameCount[listed.name.toCaseFolded()];
    for (const QString* value : {&listed.name, &listed.number}) {
      if (!value->isEmpty()) candidates << *value;
    }
    listed_.push_back(std::move(listed));
  }
  // A name that two contacts share would name only one of them: their number names each.
  for (Listed& listed : listed_)
    listed.nameIsUnique = !listed.name.isEmpty() && nameCount.value(listed.name.toCaseFolded()) == 1;
  // Suggestions are ordered by name, then by number among equal names.
  std::sort(listed_.begin(), listed_.end(), [](const Listed& a, const Listed& b) {
    const int order = a.name.compare(b.name, Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a.number < b.number;
  });
  candidates.removeDuplicates();
  // The completer finds its matches by bisection in a list sorted as it compares.
  std::sort(candidates.begin(), candidates.end(), [](const QString& a, const QString& b) {
    const int order = a.compare(b, Qt::CaseInsensitive);
    // An exact comparison breaks case-insensitive ties, so strings that are equal apart from case
    // keep a fixed order.
    return order != 0 ? order < 0 : a < b;
  });
  model_->setStringList(candidates);
}

// Inserts the rest of the first completion after the caret: typing "an" with "Anna" in the book
// adds "na", so what the user typed keeps its own case.
void CDestinationField::Complete() {
  QTextCursor cursor = textCursor();
  // With a selection present, the text is left as it is.
  if (cursor.hasSelection()) return;
  const QString text = toPlainText();
  const int caret = cursor.position();
  // Only at the end of a destination, so nothing the user wrote after the caret is touched.
  if (caret < text.size() && text.at(caret) != u',') return;
  const QString prefix = PrefixAtCaret(nullptr);
  if (prefix.isEmpty()) return;
  completer_->setCompletionPrefix(prefix);
  // With no candidate, or no first row to select, the text stays unchanged.
  if (completer_->completionCount() == 0 || !completer_->setCurrentRow(0)) return;
  const QString match = completer_->currentCompletion();
  // A candidate no longer than the prefix has nothing left to add.
  if (match.size() <= prefix.size()) return;
  const QString rest = match.mid(prefix.size());
  cursor.insertText(rest);
  // The completed part stays selected, so the next key typed replaces it.
  cursor.setPosition(caret + int(rest.size()));
  cursor.setPosition(caret, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
}

// Fills the popup with up to kMaxListedMatches contacts, in TakeBook's order, whose name or number
// matches the prefix.
void CDestinationField::ListMatches() {
  const QString prefix = PrefixAtCaret(nullptr);
  matchModel_->clear();
  if (prefix.isEmpty()) {
    matches_->popup()->hide();
    return;
  }
  const QString prefixDigits = SearchDigits(prefix);
  int shownCount = 0;
  for (const Listed& match : listed_) {
    if (shownCount == kMaxListedMatches) break;
    if (!NameMatches(match.name, prefix) && !NumberMatches(match.number, match.digits, prefix, prefixDigits))
      continue;
    // Shows the name and number together, or whichever one exists.
    const QString shown = match.name.isEmpty()     ? match.number
                          : match.number.isEmpty() ? match.name
                                                   : tr("%1   %2").arg(match.name, match.number);
    auto* row = new QStandardItem(shown);
    // Inserts the name when it names only this contact, else the number; a contact without a
    // number inserts its name even when the name is shared.
    row->setData(match.nameIsUnique || match.number.isEmpty() ? match.name : match.number, kInsertRole);
    row->setToolTip(shown);
    matchModel_->appendRow(row);
    ++shownCount;
  }
  if (shownCount == 0) {
    matches_->popup()->hide();
    return;
  }
  QRect where = cursorRect();
  where.setWidth(std::max(width() / 2, matches_->popup()->sizeHintForColumn(0) +
                                           matches_->popup()->verticalScrollBar()->sizeHint().width()));
  // An empty prefix with unfiltered completion shows every row chosen above.
  matches_->setCompletionPrefix(QString());
  matches_->complete(where);
}

// The destination being typed, with what the inline completion added, makes way for the choice.
void CDestinationField::TakeMatch(const QString& text) {
  if (text.isEmpty()) return;
  QTextCursor cursor = textCursor();
  // The end is the far side of any inline-completion selection, so the completed part is replaced
  // too.
  const int end = std::max(cursor.position(), cursor.anchor());
  int start = 0;
  PrefixAtCaret(&start);
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  cursor.insertText(text);
  setTextCursor(cursor);
}

// Trailing commas and blanks are removed before appending, so "Ann, ," plus one number gives "Ann,
// <number>".
void CDestinationField::AppendDestinations(const std::vector<std::u16string>& destinations) {
  QString text = toPlainText().trimmed();
  while (text.endsWith(u',')) text = text.chopped(1).trimmed();
  for (const std::u16string& destination : destinations) {
    if (!text.isEmpty()) text += QStringLiteral(", ");
    text += QString::fromStdU16String(destination);
  }
  SetDestinations(text);
}

// Opens the picker without blocking: open() returns at once, and the accepted handler appends the
// picked numbers later. The dialog deletes itself on close, so the returned pointer is valid only
// until then.
CContactPickerDialog* CDestinationField::OpenPicker() {
  auto* picker = new CContactPickerDialog(book_, this);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  picker->setWindowModality(Qt::WindowModal);
  QObject::connect(picker, &QDialog::accepted, this, [this, picker] {
    AppendDestinations(picker->PickedNumbers());
    setFocus();
  });
  picker->open();
  return picker;
}

// Any drop or paste that carries text is accepted and inserted as plain text.
bool CDestinationField::canInsertFromMimeData(const QMimeData* source) const { return source->hasText(); }

void CDestinationField::insertFromMimeData(const QMimeData* source) {
  QString text = source->text();
  // Pasted lines become destinations separated by ", "; CRLF is handled first, so it gives a
  // single separator.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(", ")).replace(u'\n', QStringLiteral(", "));
  text.replace(u'\r', QStringLiteral(", "));
  insertPlainText(text);
}

QSize CDestinationField::sizeHint() const {
  // Frame and document margin both count on each side.
  const int frame = 2 * frameWidth() + int(2 * document()->documentMargin());
  // Two text lines tall, whatever the width.
  return QSize(QTextEdit::sizeHint().width(), 2 * fontMetrics().lineSpacing() + frame);
}

// Never narrower than 120 pixels, and never shorter than the size hint.
QSize CDestinationField::minimumSizeHint() const { return QSize(120, sizeHint().height()); }
