#pragma once
// The address-book page: one row per contact of the book (free or premium image, name,
// number), a search field that filters the rows as one types, and the actions on the
// selected contacts, which reach the compose views through the hub's edit bag. The same
// list, without the actions, is the picker behind the compose views' "Send To" field.
// Main thread only; the book hands out copies.
#include "core/KeloData.h"
#include "platform/WinTypes.h"

#include <QHash>
#include <QIcon>
#include <QSet>
#include <QWidget>
#include <functional>
#include <vector>

class CCentralHub;
class CUserContacts;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CAddressBookView3 : public QWidget {
 public:
  enum class Mode { kPage, kPicker };
  enum Column { kNameColumn = 0, kNumberColumn = 1 };
  // Row data: the contact's local id.
  static constexpr int kIdRole = Qt::UserRole;

  CAddressBookView3(CCentralHub* hub, const CUserContacts* book, Mode mode, QWidget* parent = nullptr);

  HRESULT PopulateContactList();
  // The contact appeared, changed or went away. Changes are gathered and shown together a
  // moment later: a book read at sign-in announces each of its contacts.
  HRESULT ContactChanged(int32_t id);
  // Shows the gathered changes now.
  HRESULT ApplyContactChanges();
  HRESULT UpdateControls();

  // What the compose pages hold right now, typed but not yet sent; "Send to Contact(s)"
  // adds to it rather than to the bag the hub last handed out.
  using DraftSource = std::function<CKeloData()>;
  void SetDraftSource(DraftSource source) { draftSource_ = std::move(source); }

  HRESULT OnSendToContacts();
  HRESULT OnForwardContact();
  HRESULT OnAddContact();
  HRESULT OnEditContact();
  HRESULT OnDeleteContact();

  // Copies of the selected contacts, top to bottom.
  std::vector<CKeloData> SelectedContacts() const;
  // Hides the rows whose name and number do not contain the text, ignoring case.
  void Filter(const QString& text);

  // The image of a row: free when sending a text to it costs no premium credit.
  static bool IsFree(const CKeloData& contact);
  static QIcon FreeImage();
  static QIcon PremiumImage();

  QTreeWidget* List() const { return list_; }
  QLineEdit* SearchField() const { return search_; }
  QTreeWidgetItem* RowForId(int32_t id) const;

 private:
  QWidget* MakeLegend();
  QWidget* MakeButtons();
  QPushButton* AddButton(QWidget* parent, const QString& text, const char* name,
                         HRESULT (CAddressBookView3::*action)());
  void FillRow(QTreeWidgetItem* row, const CKeloData& contact) const;
  void ShowContact(int32_t id, const CKeloData* contact);
  void RemoveRow(int32_t id);
  bool Matches(const QTreeWidgetItem* row) const;
  DraftSource draftSource_;
  void ShowSystemEntryMessage(int titleId, const char* name);

  CCentralHub* hub_;
  const CUserContacts* book_;
  Mode mode_;
  QHash<int32_t, QTreeWidgetItem*> rows_;
  QSet<int32_t> changed_;
  QLineEdit* search_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* forward_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* delete_ = nullptr;
};
