/*
 * Loads and saves the messages page's one choice, whether a message is opened for editing before
 * it is sent. It does this through a CSendEditChoice with the three options in the order given
 * here.
 */
#include "ui/OptionsMessages.h"

#include "core/UserSettings.h"
#include "ui/SendEditChoice.h"

#include <QVBoxLayout>

COptionsMessages::COptionsMessages(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("optionsMessages"));
  edit_ = new CSendEditChoice(tr("Before a message is sent"),
                              {tr("Always edit messages before sending"),
                               tr("Only edit messages that don't fit in a single text message"),
                               tr("Never edit messages before sending")},
                              this);
  edit_->setObjectName(QStringLiteral("messageEditChoice"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit_);
  layout->addStretch();
}

void COptionsMessages::LoadUserSettings() { edit_->SetMode(CUserSettings().GetEditMessageBeforeSend()); }

void COptionsMessages::SaveUserSettings() {
  // A mode of 0 writes nothing, so the stored choice stays as it was.
  if (const int mode = edit_->Mode()) CUserSettings().SetEditMessageBeforeSend(mode);
}
