// The main of every test program: GoogleTest under a Qt application object, which the
// platform's windows, timers, sockets and message loops need. Programs that test windows
// build it with KELO_TEST_WIDGETS for a widget application (off screen).
#include <cstdlib>
#include <gtest/gtest.h>

#ifdef KELO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Windows under test stay off screen unless a run asks for a platform of its own.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
