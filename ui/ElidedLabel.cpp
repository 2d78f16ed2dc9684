#include "ui/ElidedLabel.h"

#include <QFontMetrics>

namespace {

const QString kEllipsis = QStringLiteral("...");

}  // namespace

CElidedLabel::CElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void CElidedLabel::SetFullText(const QString& text) {
  fullText_ = text;
  setToolTip(text);
  Elide();
}

// Whole words first: a cut mid-word reads as a typing error. A single word too long for the
// width is all there is to cut.
QString CElidedLabel::ElidedFor(int width) const {
  const QFontMetrics metrics(font());
  const QString line = fullText_.simplified();
  if (metrics.horizontalAdvance(line) <= width) return line;
  const int room = width - metrics.horizontalAdvance(kEllipsis);
  for (qsizetype end = line.lastIndexOf(u' '); end > 0; end = line.lastIndexOf(u' ', end - 1)) {
    const QString head = line.left(end);
    if (metrics.horizontalAdvance(head) <= room) return head + kEllipsis;
  }
  return metrics.elidedText(line, Qt::ElideRight, width);
}

QSize CElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void CElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void CElidedLabel::Elide() { setText(ElidedFor(contentsRect().width())); }
