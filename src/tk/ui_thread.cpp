#include "tk/ui_thread.h"

#include <tcl.h>
#include <tk.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tk {

// Lives on the waiting thread's stack for the length of one run(), so that the waiting
// thread, once it has seen the task done, touches nothing the UI thread may free.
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

// How long the waiting thread polls before it sleeps (long enough for a redraw that waits
// for the X server), and how long the main loop keeps looking at the slot after a task
// before it goes back to blocking in Tcl.
constexpr auto kWorkerSpin = std::chrono::microseconds(1000);
constexpr auto kLoopSpin = std::chrono::microseconds(500);
// While it watches the slot, how often the main loop looks at the window's events: with
// Tcl's threaded notifier one look at the X connection, timers and files, even one that
// finds nothing, is a round trip through the notifier thread of some 30 microseconds,
// which a task arriving meanwhile would wait out.
constexpr auto kEventLookPeriod = std::chrono::milliseconds(1);
struct WakeEvent {
  Tcl_Event header;  // must come first: Tcl sees only this part
  UiThread* ui;
};

int on_wake_event(Tcl_Event* event, int flags) {
  // Served with window events, so `update idletasks` never runs a task.
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;
  UiThread* ui = reinterpret_cast<WakeEvent*>(event)->ui;
  // Once the loop has been ended the task waits for good: the process is ending.
  if (!ui->loop_ended()) ui->serve();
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

void queue_wake_event(UiThread* ui, void* thread_id) {
  auto* event = reinterpret_cast<WakeEvent*>(Tcl_Alloc(sizeof(WakeEvent)));
  event->header.proc = on_wake_event;
  event->header.nextPtr = nullptr;
  event->ui = ui;
  auto thread = static_cast<Tcl_ThreadId>(thread_id);
  Tcl_ThreadQueueEvent(thread, &event->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);
}

}  // namespace

UiThread::UiThread(Interp& interp) : interp_(&interp), thread_id_(Tcl_GetCurrentThread()) {}

// Events are queued per thread, not per interpreter: none may outlive its UiThread.
UiThread::~UiThread() { Tcl_DeleteEvents(is_wake_event_of, this); }

void UiThread::run(TaskRef task) const {
  PendingTask pending{task, {}, {}, {}, false, {}};
  slot_.store(&pending);
  // Paired with the main loop's clearing of watching_ before it blocks and its look at the
  // slot after that: either the loop sees the task or this thread sees that it must queue
  // an event.
  bool queued = !watching_.load();
  if (queued) queue_wake_event(const_cast<UiThread*>(this), thread_id_);

  const auto spin_until = Clock::now() + kWorkerSpin;
  while (!pending.done.load(std::memory_order_acquire) && Clock::now() < spin_until) cpu_relax();
  if (!pending.done.load(std::memory_order_acquire)) {
    // Not taken while polled for: the UI thread is inside an event handler, perhaps in a
    // nested loop such as a dialog's, which only a queued event reaches.
    if (!queued) queue_wake_event(const_cast<UiThread*>(this), thread_id_);
    std::unique_lock<std::mutex> lock(pending.mu);
    pending.cv.wait(lock, [&] { return pending.done.load(std::memory_order_acquire); });
  }
  // The task has let go of `pending` once done is set and mu released.
  std::lock_guard<std::mutex> settle(pending.mu);
  if (pending.failed) throw Error(pending.error);
}

bool UiThread::serve() {
  // Polled by the main loop: only a read until a task is there, so that the poll does not
  // take the slot's cache line from the thread about to post.
  if (slot_.load() == nullptr) return false;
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
  ++served_;
  {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->failed = failed;
    pending->error = std::move(error);
    pending->done.store(true, std::memory_order_release);
    pending->cv.notify_one();
  }
  return true;
}

bool UiThread::loop_ended() const { return interp_->quit_requested() || Tk_GetNumMainWindows() == 0; }

void UiThread::run_main_loop() {
  Clock::time_point last_task = Clock::now() - kLoopSpin;
  Clock::time_point next_look = Clock::now();
  std::uint64_t served_seen = served_;
  watching_.store(true);
  while (!loop_ended()) {
    // Tasks served by a wake event count too: after one of them the loop watches the slot,
    // so that the next task needs no event of its own.
    if (served_ != served_seen) {
      served_seen = served_;
      last_task = Clock::now();
    }
    if (serve()) continue;
    const Clock::time_point now = Clock::now();
    if (now >= next_look) {
      // Every event waiting is handled, one at a time and with the slot served between them,
      // until one of them ends the loop; the last look, which finds nothing, is the costly one.
      next_look = now + kEventLookPeriod;
      while (!loop_ended() && Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        if (!loop_ended()) serve();
      }
      continue;
    }
    // Soon after a task another one is likely: keep polling the slot.
    if (now - last_task < kLoopSpin) {
      cpu_relax();
      continue;
    }
    watching_.store(false);
    if (!serve()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    watching_.store(true);
  }
  watching_.store(false);
}

}  // namespace tk
