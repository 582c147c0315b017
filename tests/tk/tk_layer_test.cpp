// The thin Tcl/Tk layer: values cross as words, text converts both ways, commands
// turn C++ failures into Tcl errors, and tasks from another thread run in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/tk_driver.h"
#include "tk/ui_thread.h"
#include "tk/variable.h"
#include "tk/widget.h"

namespace tk {
namespace {

using corvalen::testing::TempDir;
using corvalen::testing::TkDriver;

TEST(TkTextTest, HostileTextPassesAsOneWord) {
  TkDriver driver;
  Interp& interp = driver.interp();
  static const char* kCases[] = {
      "a [exec rm x] $b {c", "unbalanced } { \" \\", "São Paulo é 🎹", "", "line\nbreak\ttab",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    Variable var(interp, Obj(text));
    EXPECT_EQ(var.get_text(), text);
    Widget label = make_widget("label", root_window(interp), {{"-text", text}});
    EXPECT_EQ(label.cget("-text").utf8(), text);
    label.destroy();
  }
}

TEST(TkTextTest, CharacterBeyondBmpCountsAsOneAndRoundTripsThroughTheFileSystem) {
  TkDriver driver;
  Interp& interp = driver.interp();
  TempDir dir;
  const std::string name = dir.path() + "/pasta 🎹";
  std::filesystem::create_directory(name);
  // `glob` hands back the name through Tcl's encoding layer, as the folder chooser does.
  Obj found = interp.eval({"lindex", interp.eval({"glob", "-directory", dir.path(), "*"}), 0});
  EXPECT_EQ(found.utf8(), name);
  EXPECT_TRUE(std::filesystem::is_directory(found.utf8()));
}

TEST(TkCommandTest, CppFailureBecomesTclErrorWithItsWords) {
  TkDriver driver;
  Interp& interp = driver.interp();
  interp.create_command("::failing", [](std::span<const Obj>) -> Obj { throw std::runtime_error("disk on fire"); });
  try {
    interp.eval({"::failing"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

TEST(TkCommandTest, FailureInsideTheEventLoopIsPrintedAndTheLoopGoesOn) {
  TkDriver driver;
  Interp& interp = driver.interp();
  bool later_ran = false;
  interp.create_command("::failing", [](std::span<const Obj>) -> Obj { throw std::runtime_error("button broke"); });
  interp.create_command("::later", [&](std::span<const Obj>) {
    later_ran = true;
    return Obj();
  });
  ::testing::internal::CaptureStderr();
  interp.eval({"after", "idle", "::failing"});
  interp.eval({"after", 20, "::later"});
  driver.pump_until([&] { return later_ran; });
  driver.pump_for(std::chrono::milliseconds(200));  // the report is an idle task of its own
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  EXPECT_NE(err.find("button broke"), std::string::npos) << err;
}

TEST(UiThreadTest, TasksRunOnTheUiThreadInOrderAndReportFailures) {
  TkDriver driver;
  UiThread ui(driver.interp());
  const std::thread::id ui_id = std::this_thread::get_id();
  std::vector<int> order;  // written on the UI thread only
  bool wrong_thread = false;
  std::string failure;
  bool finished = false;  // read after the worker's last task

  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      auto task = [&, i](Interp&) {
        wrong_thread |= std::this_thread::get_id() != ui_id;
        order.push_back(i);
      };
      ui.run(task);
    }
    auto failing = [](Interp& interp) { interp.eval({"no_such_command"}); };
    try {
      ui.run(failing);
    } catch (const Error& e) {
      failure = e.what();
    }
    auto done = [&](Interp&) { finished = true; };
    ui.run(done);
  });
  driver.pump_until([&] { return finished; });
  worker.join();
  EXPECT_FALSE(wrong_thread);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(failure, "invalid command name \"no_such_command\"");
}

TEST(UiThreadTest, IdleTasksUpdateRunsNoTask) {
  TkDriver driver;
  driver.interp().eval({"update"});  // mapping the window the first time waits for window events
  UiThread ui(driver.interp());
  std::atomic<bool> ran{false};
  std::thread worker([&] {
    auto task = [&](Interp&) { ran = true; };
    ui.run(task);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  driver.interp().update_idletasks();
  EXPECT_FALSE(ran);
  driver.pump_until([&] { return ran.load(); });
  worker.join();
  EXPECT_TRUE(ran);
}

// The program's own loop serves tasks from the slot; a nested loop inside an event
// handler (a dialog's, say) still gets them through the queued event.
TEST(UiThreadTest, MainLoopServesTasksAlsoInsideANestedLoop) {
  TkDriver driver;
  Interp& interp = driver.interp();
  UiThread ui(interp);
  std::vector<int> order;  // UI thread only
  bool in_nested = false;  // UI thread only
  int served_nested = 0;   // UI thread only
  std::atomic<bool> nested_started{false};
  interp.create_command("::nested", [&](std::span<const Obj>) {
    in_nested = true;
    nested_started = true;
    interp.eval({"vwait", "::nested_done"});
    in_nested = false;
    return Obj();
  });
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      auto task = [&, i](Interp& in) {
        order.push_back(i);
        if (i == 100) in.eval({"after", 0, "::nested"});
        if (in_nested && ++served_nested == 50) in.eval({"set", "::nested_done", 1});
      };
      ui.run(task);
      // The rest must meet the nested loop, not slip through before its timer fires.
      if (i == 100) while (!nested_started) std::this_thread::yield();
    }
    auto quit = [](Interp& in) { in.quit(); };
    ui.run(quit);
  });
  ui.run_main_loop();
  worker.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(served_nested, 50);
}

// Cancel or the window's close control ends the loop from inside an event. A task that the
// worker posts meanwhile (an error box, say) and a timer due behind that event must then
// wait for good, since the process is about to end. The event comes while the loop looks at
// the window's events, or right after the loop has served a task.
TEST(UiThreadTest, NothingIsCarriedOutOnceAnEventHasEndedTheLoop) {
  static const struct {
    const char* how;
    bool destroy_root;  // else quit requested
    bool after_task;    // the event queued by a task of the worker, else before the loop
  } kCases[] = {
      {"quit requested", false, false},
      {"root window destroyed", true, false},
      {"quit requested right after a task", false, true},
      {"root window destroyed right after a task", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    TkDriver driver;
    Interp& interp = driver.interp();
    interp.eval({"update"});
    UiThread ui(interp);
    std::atomic<bool> post{false}, posting{false}, task_ran{false};
    bool later_ran = false;  // UI thread only
    interp.create_command("::end_loop", [&](std::span<const Obj>) {
      if (c.destroy_root) {
        interp.eval({"destroy", "."});
      } else {
        interp.quit();
      }
      post = true;
      while (!posting) std::this_thread::yield();
      // Time for the task to reach the slot and, having waited there, to queue its wake event.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Obj();
    });
    interp.create_command("::later", [&](std::span<const Obj>) {
      later_ran = true;
      return Obj();
    });
    interp.eval({"bind", ".", "<<EndLoop>>", "::end_loop"});
    auto queue_events = [](Interp& in) {
      in.eval({"event", "generate", ".", "<<EndLoop>>", "-when", "tail"});
      in.eval({"after", 0, "::later"});
    };
    if (!c.after_task) queue_events(interp);
    std::thread worker([&] {
      if (c.after_task) ui.run(queue_events);
      while (!post) std::this_thread::yield();
      auto task = [&](Interp&) { task_ran = true; };
      posting = true;
      ui.run(task);
    });
    ui.run_main_loop();
    EXPECT_FALSE(task_ran);
    EXPECT_FALSE(later_ran);
    ui.serve();  // lets the worker go
    worker.join();
  }
}

// A dialog's nested loop goes on after the main loop has been ended from inside it; a task
// that reaches it through its wake event must wait too.
TEST(UiThreadTest, WakeEventInANestedLoopServesNothingOnceTheLoopHasBeenEnded) {
  TkDriver driver;
  Interp& interp = driver.interp();
  UiThread ui(interp);
  std::atomic<bool> task_ran{false};
  std::thread worker;
  interp.create_command("::end_loop", [&](std::span<const Obj>) {
    interp.quit();
    worker = std::thread([&] {
      auto task = [&](Interp&) { task_ran = true; };
      ui.run(task);
    });
    return Obj();
  });
  interp.create_command("::nested", [&](std::span<const Obj>) {
    interp.eval({"after", 0, "::end_loop"});
    interp.eval({"after", 100, "set", "::nested_done", 1});
    interp.eval({"vwait", "::nested_done"});
    return Obj();
  });
  interp.eval({"after", 0, "::nested"});
  ui.run_main_loop();
  EXPECT_FALSE(task_ran);
  ui.serve();  // lets the worker go
  worker.join();
}

}  // namespace
}  // namespace tk
