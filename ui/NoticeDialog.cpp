/*
 * Builds a notice window from a WorkItemNotice: one label for each text part, with empty parts
 * hidden, an optional link, and a button box that starts with Close alone. The link is clickable
 * only for an http or https address; anything else is shown as plain text. AddAction adds further
 * buttons that close the notice before they run their action.
 */
#include "ui/NoticeDialog.h"

#include "platform/shell/ShellExecute.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QString Q(const std::u16string& text) { return QString::fromStdU16String(text); }

// A label with empty text is hidden, so a notice without a headline, for example, leaves no gap.
QLabel* AddLabel(QVBoxLayout* layout, const QString& objectName, const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(objectName);
  label->setTextFormat(Qt::PlainText);  // the service's texts are shown, never interpreted
  label->setText(text);
  label->setWordWrap(true);
  label->setVisible(!text.isEmpty());
  layout->addWidget(label);
  return label;
}

}  // namespace

CNoticeDialog::CNoticeDialog(const WorkItemNotice& notice, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("noticeDialog"));
  setWindowTitle(notice.title.empty() ? QStringLiteral("Kelo Swoop") : Q(notice.title));
  auto* layout = new QVBoxLayout(this);
  QLabel* headline = AddLabel(layout, QStringLiteral("noticeHeadline"), Q(notice.headline), this);
  QFont bold = headline->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  headline->setFont(bold);
  QLabel* message = AddLabel(layout, QStringLiteral("noticeMessage"), Q(notice.message), this);
  message->setMinimumWidth(360);

  // Only web addresses become a link: the service must not make us open anything else.
  const QUrl url(Q(notice.linkUrl), QUrl::StrictMode);
  // Strict parsing rejects malformed addresses; a valid mailto or file address fails the scheme
  // test and falls to the plain-text branch.
  const bool webLink =
      url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
  if (!notice.linkText.empty() || webLink) {
    auto* link = new QLabel(this);
    link->setObjectName(QStringLiteral("noticeLink"));
    const QString text = notice.linkText.empty() ? Q(notice.linkUrl) : Q(notice.linkText);
    if (webLink) {
      link->setTextFormat(Qt::RichText);
      // Both the encoded address and the shown text are HTML-escaped, so a quote or angle bracket
      // in them cannot break out of the anchor.
      link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
      link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
      connect(link, &QLabel::linkActivated, this,
              [](const QString& target) { platform::Shell::Execute(target.toStdU16String()); });
    } else {
      link->setTextFormat(Qt::PlainText);
      link->setText(text);
    }
    layout->addWidget(link);
  }
  QLabel* details = AddLabel(layout, QStringLiteral("noticeDetails"), Q(notice.details), this);
  details->setForegroundRole(QPalette::PlaceholderText);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons_);
}

QPushButton* CNoticeDialog::AddAction(const QString& text, std::function<void()> action) {
  QPushButton* button = buttons_->addButton(text, QDialogButtonBox::ActionRole);
  // Made the default button, so Enter runs the action instead of Close; accept() comes first, so
  // the dialog has closed with Accepted before the action runs.
  button->setDefault(true);
  connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
    accept();
    action();
  });
  return button;
}
