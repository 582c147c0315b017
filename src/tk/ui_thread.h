// Hands work from another thread to the UI thread and waits for it. A task is posted in
// a one-task slot; the UI thread's own main loop looks at the slot between events, and a
// Tcl event queued to the UI thread covers the times it does not (while it blocks, or
// inside a nested event loop such as a modal dialog's). Construct and serve on the UI
// thread; run() is for other threads only (the UI thread never waits on itself, nor on them).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "tk/interp.h"

namespace tk {

// A non-owning reference to a callable `void(Interp&)`; the callable must outlive
// the call, which it does since run() waits for it.
class TaskRef {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TaskRef>>>
  TaskRef(F& f) : object_(&f), invoke_([](void* o, Interp& i) { (*static_cast<F*>(o))(i); }) {}  // NOLINT
  void operator()(Interp& interp) const { invoke_(object_, interp); }

 private:
  void* object_;
  void (*invoke_)(void*, Interp&);
};

struct PendingTask;

class UiThread {
 public:
  explicit UiThread(Interp& interp);
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Carries `task` out on the UI thread and returns when it has finished; a failure
  // of the task is thrown here as Error with its description. One caller at a time.
  void run(TaskRef task) const;

  // UI thread: carries out the posted task, if there is one; true when one ran.
  bool serve();

  // UI thread: dispatches events until interp.quit() or the root window is destroyed,
  // serving posted tasks between events. While tasks come, it polls the slot and looks at
  // the window's events every millisecond.
  void run_main_loop();

  // UI thread: the main loop has been ended (quit requested, or no main window left); from
  // then on neither the loop nor a wake event carries out anything more.
  bool loop_ended() const;

 private:
  Interp* interp_;
  void* thread_id_;                                  // the Tcl_ThreadId of the UI thread
  std::uint64_t served_ = 0;                         // tasks carried out so far; UI thread only
  mutable std::atomic<PendingTask*> slot_{nullptr};  // the task waiting to be carried out
  // The main loop polls slot_, so a task needs no event unless it waits there for long.
  std::atomic<bool> watching_{false};
};

}  // namespace tk
