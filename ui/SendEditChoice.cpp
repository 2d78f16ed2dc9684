/*
 * A group box of three radio buttons whose button-group ids are the modes themselves, so Mode
 * reads checkedId directly and SetMode finds the button through kModes.
 */
#include "ui/SendEditChoice.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {
// Mode of each button by index, in the order of the texts.
constexpr int kModes[] = {3, 2, 1};
}  // namespace

CSendEditChoice::CSendEditChoice(const QString& title, const std::array<QString, 3>& texts, QWidget* parent)
    : QGroupBox(title, parent) {
  auto* layout = new QVBoxLayout(this);
  auto* group = new QButtonGroup(this);
  for (size_t i = 0; i < buttons_.size(); ++i) {
    buttons_[i] = new QRadioButton(texts[i], this);
    buttons_[i]->setObjectName(QStringLiteral("mode%1").arg(kModes[i]));
    // The group id is the mode, which Mode gets back from checkedId.
    group->addButton(buttons_[i], kModes[i]);
    layout->addWidget(buttons_[i]);
  }
}

QRadioButton* CSendEditChoice::Button(int mode) const {
  for (size_t i = 0; i < buttons_.size(); ++i) {
    if (kModes[i] == mode) return buttons_[i];
  }
  return nullptr;
}

void CSendEditChoice::SetMode(int mode) {
  QButtonGroup* group = buttons_[0]->group();
  // An exclusive group keeps one button checked; let go of it to show no choice.
  group->setExclusive(false);
  for (QRadioButton* button : buttons_) button->setChecked(false);
  group->setExclusive(true);
  // A mode not in kModes finds no button and leaves all three unchecked.
  if (QRadioButton* button = Button(mode)) button->setChecked(true);
}

int CSendEditChoice::Mode() const {
  const int id = buttons_[0]->group()->checkedId();
  // checkedId is -1 with nothing checked; every mode is positive, so that case maps to 0.
  return id > 0 ? id : 0;
}
