#include "platform/messages/MessageLoop.h"

#include "platform/kernel/TickCount.h"
#include "platform/messages/MessageLoopControl.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <memory>
#include <vector>

namespace platform {
namespace {

// A nested wait looks at its condition at least this often, even while no message comes.
constexpr int kWaitSliceMs = 50;

thread_local std::vector<QEventLoop*> t_loops;
thread_local bool t_quitPending = false;
thread_local int t_quitCode = 0;

QEvent::Type QuitEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

struct QuitEvent : QEvent {
  explicit QuitEvent(int c) : QEvent(QuitEventType()), code(c) {}
  int code;
};

// Receives a thread's posted quit, so it queues behind the messages posted before it.
class QuitTarget : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != QuitEventType()) return QObject::event(e);
    MessageLoopControl::QuitInnermost(static_cast<QuitEvent*>(e)->code);
    return true;
  }
};

QuitTarget* ThreadQuitTarget() {
  thread_local std::unique_ptr<QuitTarget> target(new QuitTarget);
  return target.get();
}

}  // namespace

void MessageLoopControl::QuitInnermost(int exitCode) {
  if (!t_loops.empty()) {
    t_loops.back()->exit(exitCode);
  } else {
    t_quitPending = true;
    t_quitCode = exitCode;
  }
}

int MessageLoop::Run() {
  ThreadQuitTarget();  // lives on this thread from now on
  if (t_quitPending) {
    t_quitPending = false;
    return t_quitCode;
  }
  QEventLoop loop;
  t_loops.push_back(&loop);
  const int code = loop.exec();
  t_loops.pop_back();
  return code;
}

void MessageLoop::PostQuit(int exitCode) {
  QCoreApplication::postEvent(ThreadQuitTarget(), new QuitEvent(exitCode));
}

bool MessageLoop::RunUntil(const std::function<bool()>& done, DWORD limitMs) {
  const DWORD start = TickCount::Now();
  for (;;) {
    if (done()) return true;
    if (TickCount::Now() - start >= limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, kWaitSliceMs);
  }
}

}  // namespace platform
