// Hands work from another thread to the UI thread and waits for it: each task is queued
// as a Tcl event of its own to the thread that runs the event loop. Construct on the
// UI thread; run() is for other threads only (the UI thread never waits on itself).
#pragma once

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

class UiThread {
 public:
  explicit UiThread(Interp& interp);
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Carries `task` out on the UI thread and returns when it has finished; a failure
  // of the task is thrown here as Error with its description.
  void run(TaskRef task) const;

 private:
  Interp* interp_;
  void* thread_id_;  // the Tcl_ThreadId of the UI thread
};

}  // namespace tk
