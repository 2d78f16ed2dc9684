/*
 * Builds the welcome dialog: the application icon at 64 by 64 pixels beside a greeting and three
 * tips, above a single OK button that accepts the dialog.
 */
#include "ui/FirstRunDialog.h"

#include "ui/KeloIcons.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

CFirstRunDialog::CFirstRunDialog(const QString& firstName, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("firstRunDialog"));
  setWindowTitle(QStringLiteral("Welcome to Kelo Swoop"));
  auto* logo = new QLabel(this);
  logo->setPixmap(CKeloIcons::Load(CKeloIcons::kApplication).pixmap(64, 64));
  logo->setAlignment(Qt::AlignTop);
  // An empty first name gets the generic greeting; any other name fills the "%1" of the personal
  // one.
  const QString greeting =
      firstName.isEmpty() ? tr("Welcome to Kelo Swoop!") : tr("Welcome, %1!").arg(firstName);
  auto* text =
      new QLabel(QStringLiteral("<h3>%1</h3><p>%2</p><ul><li>%3</li><li>%4</li><li>%5</li></ul>")
                     .arg(greeting.toHtmlEscaped(),
                          tr("Kelo Swoop sends text messages and contacts from this computer "
                             "to your phone."),
                          tr("Write a message on the <b>Send Messages</b> page."),
                          tr("Click the phone icon beside a number on a web page to send it."),
                          tr("Kelo Swoop keeps running in the notification area when you close its window.")),
                 this);
  text->setObjectName(QStringLiteral("firstRunText"));
  text->setWordWrap(true);
  text->setMinimumWidth(360);
  auto* row = new QHBoxLayout;
  row->addWidget(logo);
  row->addWidget(text, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
}
