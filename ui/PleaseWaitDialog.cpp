/*
 * Builds the modal wait shown during a sign-out. It holds a wrapped text, a bar with no known end
 * and one Cancel button that closes the dialog with 0.
 */
#include "ui/PleaseWaitDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

CPleaseWaitDialog::CPleaseWaitDialog(const QString& text, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("pleaseWaitDialog"));
  setWindowTitle(QStringLiteral("Kelo Swoop"));
  setModal(true);
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("pleaseWaitText"));
  label->setWordWrap(true);
  // Keeps a short text from making the dialog narrow.
  label->setMinimumWidth(320);
  auto* busy = new QProgressBar(this);
  busy->setRange(0, 0);  // no end known: the bar just moves
  busy->setTextVisible(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  // Cancel means: stop waiting and sign out now.
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(0); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(busy);
  layout->addWidget(buttons);
}
