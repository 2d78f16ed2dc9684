/*
 * Places an address-book view in picker mode inside a dialog with Cancel and an "Add to Send To"
 * button. The pick button is enabled only while the list has a selection, and activating a row
 * accepts at once. After acceptance, the caller reads PickedNumbers, which takes the view's
 * visible selected contacts from top to bottom.
 */
#include "ui/ContactPickerDialog.h"

#include "core/KeloFieldNames.h"
#include "ui/AddressBookView3.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

CContactPickerDialog::CContactPickerDialog(const CUserContacts* book, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("contactPicker"));
  setWindowTitle(tr("Choose Contacts"));
  // No hub is given; picker mode builds no action buttons, so nothing here sends.
  view_ = new CAddressBookView3(nullptr, book, CAddressBookView3::Mode::kPicker, this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  pick_ = buttons->addButton(tr("Add to Send To"), QDialogButtonBox::AcceptRole);
  pick_->setObjectName(QStringLiteral("pickButton"));
  pick_->setDefault(true);
  // Disabled at first because the list starts with no selection.
  pick_->setEnabled(false);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  QObject::connect(view_->List(), &QTreeWidget::itemSelectionChanged, this,
                   [this] { pick_->setEnabled(!view_->List()->selectedItems().isEmpty()); });
  QObject::connect(view_->List(), &QTreeWidget::itemActivated, this, &QDialog::accept);
  // The view brings its own margins; the buttons line up with its list.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_, 1);
  auto* buttonRow = new QVBoxLayout;
  buttonRow->setContentsMargins(12, 0, 12, 12);
  buttonRow->addWidget(buttons);
  layout->addLayout(buttonRow);
  setMinimumSize(360, 320);
  resize(480, 420);
}

std::vector<std::u16string> CContactPickerDialog::PickedNumbers() const {
  std::vector<std::u16string> numbers;
  for (const CKeloData& contact : view_->SelectedContacts()) {
    std::u16string number(contact.ViewValue(KeloField::kNumber));
    // Contacts with an empty number are skipped, so a pick never adds an empty destination.
    if (!number.empty()) numbers.push_back(std::move(number));
  }
  return numbers;
}
