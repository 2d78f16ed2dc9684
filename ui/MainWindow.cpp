/*
 * Builds the main window from a stacked widget: its first page is the sign-in page, its second is
 * the account bar above four tabbed pages, and the status bar's state icon and tip line sit below.
 * The tabs start as placeholders that SetPage swaps for the real views at the same index. The tip
 * line shows either the latest tip or, for a timed while, a confirmation, and the confirmation
 * timer brings the tip back. Each change that can grow the content ends in HoldMinimumSize, so the
 * minimum size tracks the layout.
 */
#include "ui/MainWindow.h"

#include "core/StringTable.h"
#include "ui/ElidedLabel.h"
#include "ui/KeloIcons.h"
#include "ui/SignInPage.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Looks up a page title in the string table; the same text names both the tab and its
// placeholder's heading.
QString Text(int id) { return QString::fromStdU16String(StringTable::Get(id)); }

}  // namespace

CMainWindow::CMainWindow(std::function<void()> onClose, CSignInPage* signInPage)
    : onClose_(std::move(onClose)), signInPage_(signInPage) {
  setObjectName(QStringLiteral("KeloCentralMainWindow"));
  setWindowTitle(QStringLiteral("Kelo Swoop"));
  setWindowIcon(CKeloIcons::Load(CKeloIcons::kApplication));

  // The tabs are added in the order of the Page enum, so a Page value is also the tab's index in
  // SetPage.
  tabs_ = new QTabWidget;
  tabs_->setObjectName(QStringLiteral("pageTabs"));
  tabs_->setDocumentMode(true);
  tabs_->addTab(MakePlaceholder(QStringLiteral("messageView"), Text(213),
                                tr("Write a text message and send it to any phone.")),
                Text(213));
  tabs_->addTab(MakePlaceholder(QStringLiteral("contactView"), Text(214),
                                tr("Send a name and number to a phone as a contact card.")),
                Text(214));
  tabs_->addTab(MakePlaceholder(QStringLiteral("sentItemsView"), Text(215),
                                tr("Everything you sent, with its state and cost.")),
                Text(215));
  tabs_->addTab(MakePlaceholder(QStringLiteral("addressBookView"), Text(216),
                                tr("Your contacts, kept in step with your account.")),
                Text(216));

  auto* pages = new QWidget;
  auto* pagesLayout = new QVBoxLayout(pages);
  pagesLayout->setContentsMargins(0, 0, 0, 0);
  pagesLayout->setSpacing(0);
  accountBar_ = MakeAccountBar();
  pagesLayout->addWidget(accountBar_);
  pagesLayout->addWidget(tabs_, 1);

  // Index 0 is the sign-in page and index 1 the tabbed pages; ShowSignInPage, ShowPages and
  // IsShowingPages rely on this order of addWidget calls.
  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("pageStack"));
  signInPage_->setParent(stack_);
  stack_->addWidget(signInPage_);
  stack_->addWidget(pages);
  setCentralWidget(stack_);

  stateIcon_ = new QLabel(this);
  stateIcon_->setObjectName(QStringLiteral("stateIcon"));
  stateIcon_->setFixedSize(18, 18);
  tip_ = new CElidedLabel(this);
  tip_->setObjectName(QStringLiteral("tipLine"));
  statusBar()->setSizeGripEnabled(false);
  statusBar()->setStyleSheet(QStringLiteral("QStatusBar::item { border: none; }"));
  statusBar()->addWidget(stateIcon_);
  statusBar()->addWidget(tip_, 1);
  // Single shot, so a confirmation ends once; on timeout the tip line goes back to tipText_, which
  // SetTip may have changed while the confirmation was shown.
  confirmationTimer_ = new QTimer(this);
  confirmationTimer_->setSingleShot(true);
  QObject::connect(confirmationTimer_, &QTimer::timeout, this, [this] {
    confirmation_.clear();
    tip_->SetFullText(tipText_);
  });

  resize(640, 480);
  HoldMinimumSize();
}

void CMainWindow::HoldMinimumSize() {
  static constexpr QSize kFloor(480, 400);
  // Invalidates first so that totalMinimumSize reflects children that changed since the last
  // layout; expandedTo takes the larger value of each dimension, e.g. a layout needing 520 by 380
  // gives a minimum of 520 by 400.
  layout()->invalidate();
  setMinimumSize(kFloor.expandedTo(layout()->totalMinimumSize()));
}

QWidget* CMainWindow::MakeAccountBar() {
  auto* bar = new QWidget;
  bar->setObjectName(QStringLiteral("accountBar"));
  bar->setAutoFillBackground(true);
  QPalette palette = bar->palette();
  // The bar paints itself in the palette's Base colour instead of the window colour, which sets it
  // apart from the pages below.
  palette.setColor(QPalette::Window, palette.color(QPalette::Base));
  bar->setPalette(palette);
  auto* logo = new QLabel(bar);
  logo->setPixmap(CKeloIcons::Load(CKeloIcons::kApplication).pixmap(28, 28));
  auto* name = new QLabel(QStringLiteral("Kelo Swoop"), bar);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  name->setFont(bold);
  user_ = new QLabel(bar);
  user_->setObjectName(QStringLiteral("accountUser"));
  // Plain text, so a user name is shown as typed and never read as markup.
  user_->setTextFormat(Qt::PlainText);
  credits_ = new QLabel(bar);
  credits_->setObjectName(QStringLiteral("accountCredits"));
  credits_->setForegroundRole(QPalette::PlaceholderText);
  signOut_ = new QPushButton(tr("Sign out"), bar);
  signOut_->setObjectName(QStringLiteral("signOutButton"));
  signOut_->setFlat(true);
  signOut_->setCursor(Qt::PointingHandCursor);
  settings_ = new QPushButton(tr("Se&ttings"), bar);
  settings_->setObjectName(QStringLiteral("settingsButton"));
  settings_->setFlat(true);
  settings_->setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(12, 8, 8, 8);
  layout->setSpacing(10);
  layout->addWidget(logo);
  layout->addWidget(name);
  layout->addStretch();
  auto* who = new QVBoxLayout;
  who->setSpacing(0);
  who->addWidget(user_, 0, Qt::AlignRight);
  who->addWidget(credits_, 0, Qt::AlignRight);
  layout->addLayout(who);
  layout->addWidget(settings_);
  layout->addWidget(signOut_);
  return bar;
}

QWidget* CMainWindow::MakePlaceholder(const QString& objectName, const QString& heading,
                                      const QString& text) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* title = new QLabel(heading, page);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.3);
  font.setBold(true);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  auto* line = new QLabel(text, page);
  line->setAlignment(Qt::AlignCenter);
  line->setWordWrap(true);
  line->setForegroundRole(QPalette::PlaceholderText);
  auto* layout = new QVBoxLayout(page);
  layout->addStretch();
  layout->addWidget(title);
  layout->addWidget(line);
  layout->addStretch(2);
  return page;
}

void CMainWindow::SetPage(Page page, QWidget* widget) {
  // The current index is read before removeTab, which can move the selection, and is restored
  // after the insert; the old page is deleted only once the new one is in place.
  QWidget* old = tabs_->widget(page);
  const QString title = tabs_->tabText(page);
  const int current = tabs_->currentIndex();
  tabs_->removeTab(page);
  tabs_->insertTab(page, widget, title);
  tabs_->setCurrentIndex(current);
  delete old;
  HoldMinimumSize();
}

void CMainWindow::ShowSignInPage() { stack_->setCurrentIndex(0); }
void CMainWindow::ShowPages() { stack_->setCurrentIndex(1); }
bool CMainWindow::IsShowingPages() const { return stack_->currentIndex() == 1; }

void CMainWindow::SetStateIcon(const QIcon& icon) { stateIcon_->setPixmap(icon.pixmap(16, 16)); }
// A tip that changes during a confirmation waits for it to end.
void CMainWindow::SetTip(const QString& text) {
  tipText_ = text;
  if (confirmation_.isEmpty()) tip_->SetFullText(text);
}
QString CMainWindow::Tip() const { return tipText_; }

// A new confirmation replaces one already on show and restarts the timer, so the tip returns the
// given number of milliseconds after the last call.
void CMainWindow::ShowConfirmation(const QString& text, int milliseconds) {
  confirmation_ = text;
  tip_->SetFullText(text);
  confirmationTimer_->start(milliseconds);
}

void CMainWindow::SetAccount(const QString& user, const QString& credits) {
  user_->setText(user);
  credits_->setText(credits);
  // An empty credits text hides its label, and either text can change the bar's width, so the
  // minimum is recomputed.
  credits_->setVisible(!credits.isEmpty());
  HoldMinimumSize();
}

QString CMainWindow::CreditsText() const { return credits_->text(); }

// A page or the account bar that grows asks for a new layout; the minimum follows it.
bool CMainWindow::event(QEvent* event) {
  // The base class handles the event first; a layout request or a show then recomputes the
  // minimum.
  const bool handled = QMainWindow::event(event);
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) HoldMinimumSize();
  return handled;
}

void CMainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();  // the owner hides the window, keeps it in the tray or quits
  if (onClose_) onClose_();
}
