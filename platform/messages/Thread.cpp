#include "platform/messages/Thread.h"

#include <QThread>
#include <new>

namespace platform {
namespace {

class QtThread final : public QThread, public Thread {
 public:
  explicit QtThread(std::function<void()> body) : body_(std::move(body)) {}

  void Start() override { start(); }
  void Wait() override { wait(); }

 protected:
  void run() override { body_(); }
  // finished is emitted on the ending thread and queued to this object's own thread, which
  // deletes it there once the thread has really ended.
  void DeleteLater() override {
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (isFinished()) deleteLater();
  }

 private:
  std::function<void()> body_;
};

}  // namespace

std::unique_ptr<Thread> Thread::Create(std::function<void()> body) {
  return std::unique_ptr<Thread>(new (std::nothrow) QtThread(std::move(body)));
}

void Thread::DeleteWhenEnded(std::unique_ptr<Thread> thread) {
  if (thread) thread.release()->DeleteLater();
}

}  // namespace platform
