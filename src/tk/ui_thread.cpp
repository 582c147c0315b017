#include "tk/ui_thread.h"

#include <tcl.h>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace tk {
namespace {

// Lives on the waiting thread's stack for the length of one run().
struct PendingTask {
  TaskRef task;
  Interp* interp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;          // guarded by mu
  bool failed = false;        // guarded by mu
  std::string error;          // guarded by mu
};

struct TaskEvent {
  Tcl_Event header;  // must come first: Tcl sees only this part
  PendingTask* pending;
};

int carry_out(Tcl_Event* event, int flags) {
  // Served with window events, so `update idletasks` never runs a task.
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;
  PendingTask* pending = reinterpret_cast<TaskEvent*>(event)->pending;
  bool failed = false;
  std::string error;
  try {
    pending->task(*pending->interp);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown failure";
  }
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->failed = failed;
    pending->error = std::move(error);
    pending->done = true;
  }
  pending->cv.notify_one();
  return 1;  // Tcl frees the event
}

}  // namespace

UiThread::UiThread(Interp& interp) : interp_(&interp), thread_id_(Tcl_GetCurrentThread()) {}

void UiThread::run(TaskRef task) const {
  PendingTask pending{task, interp_, {}, {}, false, false, {}};
  auto* event = reinterpret_cast<TaskEvent*>(Tcl_Alloc(sizeof(TaskEvent)));
  event->header.proc = carry_out;
  event->header.nextPtr = nullptr;
  event->pending = &pending;
  auto thread = static_cast<Tcl_ThreadId>(thread_id_);
  Tcl_ThreadQueueEvent(thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);

  std::unique_lock<std::mutex> lock(pending.mu);
  pending.cv.wait(lock, [&] { return pending.done; });
  if (pending.failed) throw Error(pending.error);
}

}  // namespace tk
