#pragma once
// A one-line label that shortens its text with "..." to the width it is given, at a word's
// end where one fits, and shows the whole text in its tooltip. It never asks for the width
// of its text, so a long text cannot widen the window.
#include <QLabel>

class CElidedLabel : public QLabel {
 public:
  explicit CElidedLabel(QWidget* parent = nullptr);

  void SetFullText(const QString& text);
  QString FullText() const { return fullText_; }
  // The text as shortened for a width in pixels.
  QString ElidedFor(int width) const;

  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();

  QString fullText_;
};
