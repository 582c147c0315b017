#include "tk/ui_thread.h"

#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tk {

// Lives on the waiting thread's stack for the length of one run().
struct PendingTask {
  TaskRef task;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};  // set under mu, so a sleeping waiter is never missed
  bool failed = false;            // written before done
  std::string error;              // written before done
};

namespace {

using Clock = std::chrono::steady_clock;

// How long the waiting thread polls before it sleeps, and how long the main loop keeps
// looking at the slot after a task before it goes back to blocking in Tcl.
constexpr auto kWorkerSpin = std::chrono::microseconds(200);
constexpr auto kLoopSpin = std::chrono::microseconds(500);

struct WakeEvent {
  Tcl_Event header;  // must come first: Tcl sees only this part
  UiThread* ui;
};

int on_wake_event(Tcl_Event* event, int flags) {
  // Served with window events, so `update idletasks` never runs a task.
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;
  reinterpret_cast<WakeEvent*>(event)->ui->serve();
  return 1;  // Tcl frees the event
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// A wake event of this UiThread, still queued after the slot served its task.
int is_wake_event_of(Tcl_Event* event, ClientData ui) {
  return event->proc == on_wake_event && reinterpret_cast<WakeEvent*>(event)->ui == ui;
}

}  // namespace

UiThread::UiThread(Interp& interp) : interp_(&interp), thread_id_(Tcl_GetCurrentThread()) {}

// Events are queued per thread, not per interpreter: none may outlive its UiThread.
UiThread::~UiThread() { Tcl_DeleteEvents(is_wake_event_of, this); }

void UiThread::run(TaskRef task) const {
  PendingTask pending{task, {}, {}, {}, false, {}};
  slot_.store(&pending);
  // Paired with the main loop's clearing of watching_ and its look at the slot after it:
  // either the loop sees the task or this thread sees that it must queue an event.
  if (!watching_.load()) {
    auto* event = reinterpret_cast<WakeEvent*>(Tcl_Alloc(sizeof(WakeEvent)));
    event->header.proc = on_wake_event;
    event->header.nextPtr = nullptr;
    event->ui = const_cast<UiThread*>(this);
    auto thread = static_cast<Tcl_ThreadId>(thread_id_);
    Tcl_ThreadQueueEvent(thread, &event->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(thread);
  }

  const auto spin_until = Clock::now() + kWorkerSpin;
  while (!pending.done.load(std::memory_order_acquire) && Clock::now() < spin_until) cpu_relax();
  if (!pending.done.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(pending.mu);
    pending.cv.wait(lock, [&] { return pending.done.load(std::memory_order_acquire); });
  }
  // The task has let go of `pending` once done is set and mu released.
  std::lock_guard<std::mutex> settle(pending.mu);
  if (pending.failed) throw Error(pending.error);
}

bool UiThread::serve() {
  PendingTask* pending = slot_.exchange(nullptr);
  if (pending == nullptr) return false;
  bool failed = false;
  std::string error;
  try {
    pending->task(*interp_);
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
    pending->done.store(true, std::memory_order_release);
    pending->cv.notify_one();
  }
  return true;
}

void UiThread::run_main_loop() {
  Clock::time_point last_task = Clock::now() - kLoopSpin;
  unsigned polls = 0;
  while (!interp_->quit_requested() && Tk_GetNumMainWindows() > 0) {
    watching_.store(true);
    if (serve()) {
      last_task = Clock::now();
      continue;
    }
    // Soon after a task another one is likely: look at the slot, and at the event
    // queue only now and then.
    if (Clock::now() - last_task < kLoopSpin && ++polls % 32 != 0) {
      cpu_relax();
      continue;
    }
    // Events may run nested loops (a dialog), where only a queued event reaches a task.
    watching_.store(false);
    if (serve()) {
      last_task = Clock::now();
      continue;
    }
    if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) continue;
    if (Clock::now() - last_task < kLoopSpin) continue;
    Tcl_DoOneEvent(TCL_ALL_EVENTS);
  }
  watching_.store(false);
}

}  // namespace tk
