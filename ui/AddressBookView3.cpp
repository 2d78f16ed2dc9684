/*
 * Shows an address book as a two-column list with one row per listed contact. Rows are kept in
 * rows_ by local id, so a single contact can be redrawn or removed without rebuilding the list.
 * PopulateContactList builds every row from the book, while ContactChanged only collects ids and
 * schedules ApplyContactChanges on the event loop, which updates each collected row through
 * ShowContact and FillRow. The search field hides rows that do not match through Matches, both
 * when its text changes and whenever a row is shown. In page mode, the buttons and the Delete key
 * take the selection, copied back out of the book by SelectedContacts, and hand the resulting bags
 * to the hub's EditData.
 */
#include "ui/AddressBookView3.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "hub/CentralHub.h"
#include "hub/UserContacts.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace {

constexpr int kImageSize = 32;  // drawn large, so that it stays sharp at a scale of 2
constexpr int kLegendImageSize = 14;
// Up to this many changes are looked up one by one, more in a single pass over the book.
constexpr qsizetype kFewChanges = 32;
const QColor kFreeColour(0, 128, 0);
const QColor kPremiumColour(214, 150, 0);

// Converts the string table's UTF-16 entry for the id into a QString.
QString Text(int id) { return QString::fromStdU16String(StringTable::Get(id)); }

// Copies the field's value into a string of its own, so the caller does not depend on what
// ViewValue returns.
std::u16string Field(const CKeloData& bag, const char16_t* name) {
  return std::u16string(bag.ViewValue(name));
}

QString QField(const CKeloData& bag, const char16_t* name) {
  return QString::fromStdU16String(Field(bag, name));
}

// The local id is parsed from its text field; IsListed treats zero or less as unlisted, so no row
// is made for such a contact.
int32_t LocalId(const CKeloData& contact) {
  return Strings::ToInt(Field(contact, KeloField::kLocalContactId));
}

// Pending deletions stay in the book until the service answers; the user has seen them go.
bool IsListed(const CKeloData& contact) {
  return LocalId(contact) > 0 && Field(contact, KeloField::kDeleted) != u"1";
}

// A system entry is marked by the exact text "1"; any other value lets the contact be edited and
// deleted.
bool IsSystemEntry(const CKeloData& contact) { return Field(contact, KeloField::kSystemContact) == u"1"; }

// Paints a status icon outlined in a darker shade of its fill: a filled circle when round, else a
// diamond through the midpoints of the box's sides.
QIcon DrawImage(const QColor& colour, bool round) {
  QPixmap pixmap(kImageSize, kImageSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(colour.darker(130));
  painter.setBrush(colour);
  // Inset by 5 on each side: at a size of 32, the box runs from 5 to 27, which leaves room for the
  // antialiased outline.
  const QRectF box(5, 5, kImageSize - 10, kImageSize - 10);
  if (round) {
    painter.drawEllipse(box);
  } else {
    const QPointF points[] = {{box.center().x(), box.top()},
                              {box.right(), box.center().y()},
                              {box.center().x(), box.bottom()},
                              {box.left(), box.center().y()}};
    painter.drawPolygon(points, 4);
  }
  return QIcon(pixmap);
}

}  // namespace

// Builds the search field, list and legend, plus the buttons in page mode, and only then fills the
// list; the buttons must exist first because PopulateContactList ends in UpdateControls, which
// enables them.
CAddressBookView3::CAddressBookView3(CCentralHub* hub, const CUserContacts* book, Mode mode, QWidget* parent)
    : QWidget(parent), hub_(hub), book_(book), mode_(mode) {
  setObjectName(mode == Mode::kPage ? QStringLiteral("addressBookView")
                                    : QStringLiteral("contactPickerView"));
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("contactSearch"));
  search_->setPlaceholderText(tr("Search names and numbers"));
  search_->setClearButtonEnabled(true);
  // Every keystroke filters again; the argument is not used, because Matches reads the field
  // itself.
  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { Filter(text); });

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("contactList"));
  list_->setColumnCount(2);
  list_->setHeaderLabels({Text(137), Text(148)});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);  // keeps a book of thousands quick to lay out
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setAllColumnsShowFocus(true);
  list_->setTextElideMode(Qt::ElideRight);
  // The number column takes whatever width the resizable name column leaves.
  list_->header()->setStretchLastSection(true);
  list_->header()->setSectionResizeMode(kNameColumn, QHeaderView::Interactive);
  list_->setColumnWidth(kNameColumn, 260);
  QObject::connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateControls(); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  layout->addWidget(search_);
  layout->addWidget(list_, 1);
  layout->addWidget(MakeLegend());
  if (mode_ == Mode::kPage) {
    layout->addWidget(MakeButtons());
    // Activating a row (double-click or Enter) sends to the selection, just like the first button.
    QObject::connect(list_, &QTreeWidget::itemActivated, this, [this] { OnSendToContacts(); });
    // Delete removes the selected contacts only while the list itself has focus, so Delete in the
    // search field still edits its text.
    auto* remove = new QAction(list_);
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(remove, &QAction::triggered, this, [this] { OnDeleteContact(); });
    list_->addAction(remove);
  }
  // Focus given to the view passes to the search field, so typing starts a search at once.
  setFocusProxy(search_);
  PopulateContactList();
}

// Builds the row under the list that pairs each icon with its meaning; it uses the same cached
// icons that FillRow puts on the rows.
QWidget* CAddressBookView3::MakeLegend() {
  auto* legend = new QWidget(this);
  legend->setObjectName(QStringLiteral("contactLegend"));
  auto* row = new QHBoxLayout(legend);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  const std::pair<QIcon, QString> items[] = {{FreeImage(), tr("FREE to send")},
                                             {PremiumImage(), tr("Requires Premium credits to send")}};
  for (const auto& [image, text] : items) {
    auto* icon = new QLabel(legend);
    icon->setPixmap(image.pixmap(kLegendImageSize, kLegendImageSize));
    auto* label = new QLabel(text, legend);
    label->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(icon);
    row->addWidget(label);
    row->addSpacing(12);
  }
  row->addStretch();
  return legend;
}

// Lays out the page's buttons, with the two sending actions on the left and the three book-editing
// ones pushed right by the stretch. The members are set only here, so in picker mode they stay
// null.
QWidget* CAddressBookView3::MakeButtons() {
  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  send_ =
      AddButton(buttons, tr("Send to &Contact(s)"), "sendToContacts", &CAddressBookView3::OnSendToContacts);
  forward_ =
      AddButton(buttons, tr("&Forward Contact Info"), "forwardContact", &CAddressBookView3::OnForwardContact);
  row->addWidget(send_);
  row->addWidget(forward_);
  row->addStretch();
  add_ = AddButton(buttons, tr("&Add New Contact"), "addContact", &CAddressBookView3::OnAddContact);
  edit_ = AddButton(buttons, tr("&Edit Contact"), "editContact", &CAddressBookView3::OnEditContact);
  delete_ = AddButton(buttons, tr("&Delete Contact"), "deleteContact", &CAddressBookView3::OnDeleteContact);
  row->addWidget(add_);
  row->addWidget(edit_);
  row->addWidget(delete_);
  return buttons;
}

// Creates a button that calls the given member action when clicked; the action's HRESULT is
// dropped.
QPushButton* CAddressBookView3::AddButton(QWidget* parent, const QString& text, const char* name,
                                          HRESULT (CAddressBookView3::*action)()) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  QObject::connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
  return button;
}

// A contact is free only when it carries the paid-cost field and that field is exactly "0"; a
// missing field or any other value shows the premium image.
bool CAddressBookView3::IsFree(const CKeloData& contact) {
  return contact.HasField(KeloField::kTextCostPaid) && Field(contact, KeloField::kTextCostPaid) == u"0";
}

// The static icon is painted on first use and then shared, so every row gets the same icon rather
// than a new pixmap.
QIcon CAddressBookView3::FreeImage() {
  static const QIcon image = DrawImage(kFreeColour, true);
  return image;
}

QIcon CAddressBookView3::PremiumImage() {
  static const QIcon image = DrawImage(kPremiumColour, false);
  return image;
}

// Writes a contact into a row, both for new rows and when refreshing an existing one; the id
// stored under kIdRole lets SelectedContacts fetch the contact back from the book.
void CAddressBookView3::FillRow(QTreeWidgetItem* row, const CKeloData& contact) const {
  const QString name = QField(contact, KeloField::kName);
  const QString number = QField(contact, KeloField::kNumber);
  row->setData(kNameColumn, kIdRole, LocalId(contact));
  row->setIcon(kNameColumn, IsFree(contact) ? FreeImage() : PremiumImage());
  row->setText(kNameColumn, name);
  row->setText(kNumberColumn, number);
  // Long names are elided in the row; the whole text is a hover away.
  row->setToolTip(kNameColumn, name);
  row->setToolTip(kNumberColumn, number);
}

// Returns null when the id has no row, for example an unlisted contact.
QTreeWidgetItem* CAddressBookView3::RowForId(int32_t id) const { return rows_.value(id, nullptr); }

// take removes the map entry and returns its row, or null when there is none; deleting a tree item
// also takes it out of the list, and deleting null does nothing.
void CAddressBookView3::RemoveRow(int32_t id) { delete rows_.take(id); }

// A null contact, or one no longer listed, loses its row.
void CAddressBookView3::ShowContact(int32_t id, const CKeloData* contact) {
  // The early return keeps contacts that IsListed rejects, such as pending deletions, out of
  // rows_.
  if (!contact || !IsListed(*contact)) return RemoveRow(id);
  QTreeWidgetItem* row = RowForId(id);
  // A new row is appended at the bottom, so its place follows the order in which changes are
  // applied.
  if (!row) {
    row = new QTreeWidgetItem;
    rows_.insert(id, row);
    FillRow(row, *contact);
    list_->addTopLevelItem(row);
  } else {
    FillRow(row, *contact);
  }
  // Only a row in the list can be hidden.
  row->setHidden(!Matches(row));
}

// Rebuilds the whole list from the book and drops any gathered changes, since the fresh rows
// already show them; a timer that is still pending then finds nothing to apply.
HRESULT CAddressBookView3::PopulateContactList() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  changed_.clear();
  // rows_ is emptied before list_->clear() deletes the items, so the map never holds a pointer to
  // a deleted row.
  rows_.clear();
  list_->clear();
  // Without a book, the list stays empty and only the buttons are updated.
  if (!book_) return hr = UpdateControls();
  QList<QTreeWidgetItem*> rows;
  for (const CKeloData& contact : book_->GetContacts()) {
    if (!IsListed(contact)) continue;
    auto* row = new QTreeWidgetItem;
    FillRow(row, contact);
    rows_.insert(LocalId(contact), row);
    rows.append(row);
  }
  // Adding all rows in one call avoids one insertion per contact in a large book.
  list_->addTopLevelItems(rows);
  // Every new row starts out visible, so an active search has to be applied again.
  if (!search_->text().trimmed().isEmpty()) Filter(search_->text());
  return hr = UpdateControls();
}

// Records a change and returns at once. A zero-delay timer fires only once control is back in the
// event loop, so many calls in a row, such as a book read at sign-in, cost a single
// ApplyContactChanges.
HRESULT CAddressBookView3::ContactChanged(int32_t id) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // Ids of zero or less never have rows, so they are refused.
  if (id <= 0) return hr = E_UNEXPECTED;
  // Only the first id of a batch schedules the timer; later ids join changed_ until it fires.
  if (changed_.isEmpty()) QTimer::singleShot(0, this, [this] { ApplyContactChanges(); });
  changed_.insert(id);
  return hr;
}

// Takes the gathered ids and brings each row up to date: added, refreshed, hidden by the search,
// or removed.
HRESULT CAddressBookView3::ApplyContactChanges() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (changed_.isEmpty() || !book_) return hr;
  // Taking the set out leaves changed_ empty, so a later ContactChanged schedules a fresh pass.
  const QSet<int32_t> changed = std::exchange(changed_, {});
  // Painting is held off until every row is settled, then done once.
  list_->setUpdatesEnabled(false);
  // With 5 changed ids, each one is looked up in the book; with 100, the book is read once.
  if (changed.size() <= kFewChanges) {
    // Local ids grow as contacts join the book, so new rows join in the book's order.
    QList<int32_t> ids = changed.values();
    std::sort(ids.begin(), ids.end());
    for (const int32_t id : ids) {
      CKeloData contact;
      // An id the book no longer holds is passed as null, which removes its row.
      ShowContact(id, book_->FindById(id, &contact) ? &contact : nullptr);
    }
  } else {
    // One pass over the book: a look-up per id would go over it once per contact.
    QSet<int32_t> unseen = changed;
    for (const CKeloData& contact : book_->GetContacts()) {
      const int32_t id = LocalId(contact);
      // remove returns false for ids outside the batch, so only changed contacts are touched.
      if (!unseen.remove(id)) continue;
      ShowContact(id, &contact);
    }
    // Ids never met in the book are gone from it, so their rows are removed.
    for (const int32_t id : unseen) RemoveRow(id);
  }
  list_->setUpdatesEnabled(true);
  return hr = UpdateControls();
}

// Sets the buttons from the selection count: add is always enabled, send, edit and delete need one
// or more rows, and forward needs exactly one.
HRESULT CAddressBookView3::UpdateControls() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // In picker mode the buttons were never built, so there is nothing to update.
  if (mode_ != Mode::kPage) return hr;
  const qsizetype selected = list_->selectedItems().size();
  add_->setEnabled(true);
  send_->setEnabled(selected > 0);
  edit_->setEnabled(selected > 0);
  delete_->setEnabled(selected > 0);
  forward_->setEnabled(selected == 1);
  return hr;
}

// Looks up each selected, visible row's id in the book to get a fresh copy; a row whose contact
// the book no longer finds is left out.
std::vector<CKeloData> CAddressBookView3::SelectedContacts() const {
  std::vector<CKeloData> contacts;
  if (!book_) return contacts;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = list_->topLevelItem(i);
    // Hidden rows are skipped even when they are selected.
    if (!row->isSelected() || row->isHidden()) continue;
    CKeloData contact;
    if (book_->FindById(row->data(kNameColumn, kIdRole).toInt(), &contact))
      contacts.push_back(std::move(contact));
  }
  return contacts;
}

// A search that is blank after trimming matches every row; otherwise the text must appear anywhere
// in the name or number, ignoring case, so "  ann " finds "Joanne".
bool CAddressBookView3::Matches(const QTreeWidgetItem* row) const {
  const QString needle = search_->text().trimmed();
  return needle.isEmpty() || row->text(kNameColumn).contains(needle, Qt::CaseInsensitive) ||
         row->text(kNumberColumn).contains(needle, Qt::CaseInsensitive);
}

// The text argument is ignored; Matches reads the search field itself, so this function and
// ShowContact apply the same rule.
void CAddressBookView3::Filter(const QString&) {
  list_->setUpdatesEnabled(false);
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    const bool hide = !Matches(row);
    // An action never reaches a contact the user cannot see.
    if (hide) row->setSelected(false);
    row->setHidden(hide);
  }
  list_->setUpdatesEnabled(true);
  // Deselecting hidden rows may have changed the selection count that the buttons depend on.
  UpdateControls();
}

// ---- Actions

HRESULT CAddressBookView3::OnSendToContacts() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Without a hub there is nowhere to hand the bag.
  if (!hub_) return hr = E_UNEXPECTED;
  const std::vector<CKeloData> contacts = SelectedContacts();
  if (contacts.empty()) return hr = S_FALSE;
  // Starts from the compose pages' unsent draft when a source is set, else from the hub's edit
  // bag, so the numbers are added to what is already there.
  CKeloData bag = draftSource_ ? draftSource_() : hub_->EditBag();
  // Numbers are appended to any existing destinations with ", ": "555 1000" plus two contacts
  // becomes "555 1000, <first>, <second>", in list order.
  std::u16string destinations(bag.ViewValue(KeloField::kDestNumber));
  for (const CKeloData& contact : contacts) {
    if (!destinations.empty()) destinations += u", ";
    destinations += Field(contact, KeloField::kNumber);
  }
  bag.Set(KeloField::kDestNumber, destinations);
  bag.Set(KeloField::kFunction, KeloFunction::kSendData);
  // Between items the bag has no type; a message is what the user asked to write then.
  if (!bag.HasField(KeloField::kItemType)) bag.Set(KeloField::kItemType, KeloItemType::kText);
  return hr = hub_->EditData(&bag);
}

// Forwards the selected contacts themselves, each added to a new bag and sent as a contact item.
HRESULT CAddressBookView3::OnForwardContact() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!hub_) return hr = E_UNEXPECTED;
  const std::vector<CKeloData> contacts = SelectedContacts();
  if (contacts.empty()) return hr = S_FALSE;
  CKeloData bag;
  for (const CKeloData& contact : contacts) bag.Add(&contact);
  bag.Set(KeloField::kItemType, KeloItemType::kContact);
  bag.Set(KeloField::kFunction, KeloFunction::kSendData);
  return hr = hub_->EditData(&bag);
}

// Opens an empty contact bag in add mode; no selection is needed.
HRESULT CAddressBookView3::OnAddContact() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!hub_) return hr = E_UNEXPECTED;
  CKeloData bag;
  bag.Set(KeloField::kItemType, KeloItemType::kContact);
  bag.Set(KeloField::kFunction, KeloFunction::kAddData);
  return hr = hub_->EditData(&bag);
}

HRESULT CAddressBookView3::OnEditContact() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::vector<CKeloData> contacts = SelectedContacts();
  // Acts only when exactly one contact is selected; otherwise it returns S_FALSE and does nothing.
  if (contacts.size() != 1) return hr = S_FALSE;
  CKeloData& contact = contacts.front();
  // A system entry gets a notice instead of an editor; this check comes before the hub check, so
  // the notice shows even without a hub.
  if (IsSystemEntry(contact)) {
    ShowSystemEntryMessage(237, "contactNotEdited");
    return hr = S_FALSE;
  }
  if (!hub_) return hr = E_UNEXPECTED;
  // The copy, not the book's contact, is turned into an update request and handed to the hub with
  // an empty destination number.
  contact.Set(KeloField::kItemType, KeloItemType::kContact);
  contact.Set(KeloField::kFunction, KeloFunction::kUpdateData);
  contact.Set(KeloField::kDestNumber, u"");
  return hr = hub_->EditData(&contact);
}

// Asks the book to remove each selected contact and drops its row at once. System entries are
// skipped with one notice each; any failed removal makes the result E_FAIL while the loop carries
// on.
HRESULT CAddressBookView3::OnDeleteContact() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  for (const CKeloData& contact : SelectedContacts()) {
    if (IsSystemEntry(contact)) {
      ShowSystemEntryMessage(233, "contactNotDeleted");
      continue;
    }
    const int32_t id = LocalId(contact);
    if (!hub_ || !hub_->AddressBook().RemoveById(id)) {
      hr = E_FAIL;  // nothing was asked of the service: the row stays, so nothing looks lost
      continue;
    }
    // While the contact is marked deleted, a later change for this id cannot bring the row back,
    // because IsListed rejects it.
    RemoveRow(id);
  }
  UpdateControls();
  return hr;
}

// Modal for the user, without holding up the program while it is open.
void CAddressBookView3::ShowSystemEntryMessage(int titleId, const char* name) {
  // The title comes from the given string id and the body from a fixed one; the object name lets
  // each kind of notice be told apart.
  auto* box = new QMessageBox(QMessageBox::Information, Text(titleId), Text(234), QMessageBox::Ok, this);
  box->setObjectName(QString::fromLatin1(name));
  // The box deletes itself when closed, since nothing else keeps the pointer.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->show();
}
