// The main window never shrinks below what a page needs: a row of buttons squeezed under its
// own width shows cut-off labels.
#include "hub/UserContacts.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "ui/AddressBookView3.h"
#include "ui/MainWindow.h"
#include "ui/SignInPage.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QTabWidget>

namespace {

// The long credits text makes the account bar wider than a short one would, so the test can see
// whether that bar gets squeezed.
TEST(MinimumSizeTest, TheWindowHoldsTheWidestPageAndTheAccountBar) {
  IsolatedEnvironment env;
  CUserContacts book;
  CMainWindow window([] {}, new CSignInPage(CSignInPage::Handlers{}, nullptr));
  auto* page = new CAddressBookView3(nullptr, &book, CAddressBookView3::Mode::kPage);
  window.SetPage(CMainWindow::kAddressBookPage, page);
  window.SetAccount(QStringLiteral("ann"),
                    QStringLiteral("5 FREE credits, 12 Premium credits, and some more"));
  window.ShowPages();
  window.Tabs()->setCurrentWidget(page);
  window.show();
  // Asking for a 1 by 1 window leaves only the minimum sizes the layouts enforce; activating the
  // layout and processing events applies that geometry before anything is measured.
  window.resize(1, 1);
  window.layout()->activate();
  QApplication::processEvents();
  EXPECT_GE(page->width(), page->minimumSizeHint().width());
  for (QPushButton* button : page->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->objectName().toStdString());
    EXPECT_GE(button->width(), button->minimumSizeHint().width());
  }
  // The credits label must get its full size hint, not merely its minimum, so the whole text stays
  // readable.
  auto* credits = window.findChild<QWidget*>("accountCredits");
  ASSERT_NE(credits, nullptr);
  EXPECT_GE(credits->width(), credits->sizeHint().width());
}

}  // namespace
