/*
 * Times the installer from inside its own event loop. Wizard builds the application, and RunWatch
 * registers Tcl commands that Tk timers and bindings call, so lateness samples, simulated presses
 * and the watch for the closing message box take turns with the application's handlers on the UI
 * thread. One entry point times a whole run, optionally after micro-figures taken on a second
 * thread; the other times a single download_file call on a worker. Both arm a timer before
 * entering the main loop, print their figures once it has ended, and leave through end_child
 * instead of returning.
 */
#include "wizard_run.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/manifest.h"
#include "download/paths.h"
#include "micro_figures.h"
#include "tk/interp.h"
#include "tk/widget.h"
#include "wizard/commands.h"
#include "wizard/installer_app.h"
#include "wizard/text_table.h"

namespace corvalen::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The window path Tk's scripted message box uses when its parent is the root; watch() reads its
// .msg label and presses its .ok button.
constexpr const char* kMessageBox = ".__tk__messagebox";
constexpr int kDownloadStep = 3;
constexpr int kTickMs = 10;             // the period of the timer whose lateness is measured
constexpr auto kGiveUp = std::chrono::minutes(30);

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the values by copy, so sorting leaves the caller's samples in time order. The index is
// share * size, cut to a whole number and capped at the last element: for {1, 2, 3, 4} a share of
// 0.5 gives index 2, the value 3, and 1.0 gives index 4, capped to 3, the maximum. No samples give
// 0.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void print(const char* name, double value) { std::printf("%s %.6g\n", name, value); }

// The worker may still be on its way out: the child ends as the program does.
[[noreturn]] void end_child(bool ok) {
  // _Exit runs no destructors or exit handlers and need not flush stdio, so figures still buffered
  // would be lost without this.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}

// Seconds since the system clock's epoch, the same scale as InstallerApp::wall_clock_seconds,
// because run_first_file passes the value to download_file as start_global. Durations reported
// here come from the steady clock instead, which a clock adjustment cannot distort.
double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The program's start-up, with the Download page shown and `dest` as the destination.
struct Wizard {
  Wizard(const char* argv0, const std::string& dest) {
    // libcurl's global set-up comes before this program starts any thread of its own that
    // downloads.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
    init_language();
    interp = std::make_unique<tk::Interp>(argv0);
    tk::Widget root = tk::root_window(*interp);
    tk::set_title(root, T.load()->text_or("app_title", "Installer"));
    app = std::make_unique<InstallerApp>(root);
    app->install_path.set(dest);
    app->show_step(kDownloadStep);
  }

  // Runs `then` on the UI thread once the window has had time to come up on the display.
  void when_shown(const std::string& command) { interp->eval({"after", 300, command}); }

  // Members are destroyed in reverse order, so app goes first, while the interpreter holding its
  // widgets still exists.
  std::unique_ptr<tk::Interp> interp;
  std::unique_ptr<InstallerApp> app;
};

// One interaction posted to the event queue mid-run: how long it waited for its handler,
// and how long until the handler had finished.
struct Probe {
  const char* name;
  Clock::time_point posted;
  // Both durations count from `posted`, so handled_ms includes wait_ms. Each stays empty until
  // handle() reaches that stage, and an empty one is not printed.
  std::optional<double> wait_ms;
  std::optional<double> handled_ms;
};

// The whole run, watched from the UI thread's timers.
class RunWatch {
 public:
  // The commands capture `this`, so the object must stay in place for as long as the interpreter
  // may call them. Since they run on the UI thread, the fields they share need no lock.
  RunWatch(Wizard& wizard, bool probes) : app_(*wizard.app), interp_(*wizard.interp), probes_(probes) {
    interp_.create_command("::bench_watch", [this](auto) { watch(); return tk::Obj(); });
    interp_.create_command("::bench_tick", [this](auto) { tick(); return tk::Obj(); });
    interp_.create_command("::bench_start", [this](auto) { start(); return tk::Obj(); });
    interp_.create_command("::bench_back", [this](auto) { return handle(back_, kPrevStepCommand); });
    interp_.create_command("::bench_next", [this](auto) { return handle(next_, kNextStepCommand); });
    interp_.create_command("::bench_language", [this](auto) { return handle(language_, kLangSelectedCommand); });
    interp_.create_command("::bench_probe", [this](std::span<const tk::Obj> args) {
      probe(args.empty() ? "" : args[0].utf8());
      return tk::Obj();
    });
  }

  // UI thread: presses Start, as the user would.
  void start() {
    if (probes_) {
      // The probed widgets now call the bench's commands, which time the application's own
      // handlers and pass on to them. Without probes the original bindings stay untouched.
      app_.back_btn->configure("-command", "::bench_back");
      app_.next_btn->configure("-command", "::bench_next");
      interp_.eval({"bind", app_.lang_combo->name(), "<<ComboboxSelected>>", "::bench_language"});
      interp_.eval({"after", 1000, "::bench_probe", "back"});
      interp_.eval({"after", 2000, "::bench_probe", "en"});
      interp_.eval({"after", 2500, "::bench_probe", "pt"});
    }
    // The clock and both timers are set before the press, so the time spent in the Start handler
    // counts, and a message box that waits inside that handler can still be seen and dismissed by
    // watch().
    started_ = Clock::now();
    next_tick_due_ = started_ + milliseconds(kTickMs);
    interp_.eval({"after", kTickMs, "::bench_tick"});
    interp_.eval({"after", 2, "::bench_watch"});
    app_.download_btn->call({"invoke"});
    if (!app_.download_in_progress) fail("Start did not begin a run");
  }

  // A run that merely stopped is not enough: the closing box must have been seen. Stale label
  // lines are reported as a figure of their own and do not enter into this result.
  bool succeeded() const { return ended_ && failures_.empty(); }

  void print_figures() const {
    if (ended_) print("run_seconds", ms_between(started_, *ended_) / 1000);
    print("tick_ms", kTickMs);
    print("tick_count", static_cast<double>(lateness_ms_.size()));
    print("tick_late_p50_ms", percentile(lateness_ms_, 0.50));
    print("tick_late_p99_ms", percentile(lateness_ms_, 0.99));
    print("tick_late_max_ms", percentile(lateness_ms_, 1.0));
    for (const Probe& probe : probe_log_) {
      const std::string name = "probe_" + std::string(probe.name);
      if (probe.wait_ms) print((name + "_wait_ms").c_str(), *probe.wait_ms);
      if (probe.handled_ms) print((name + "_ms").c_str(), *probe.handled_ms);
    }
    // Printed only if a check really ran, so a missing figure differs from a 0.
    if (lines_checked_) print("probe_lines_in_new_language", lines_ok_ ? 1 : 0);
    if (!failures_.empty()) {
      // The failures are joined with "; " to keep the output at one line per name.
      std::string all;
      for (const std::string& failure : failures_) all += (all.empty() ? "" : "; ") + failure;
      std::printf("failure %s\n", all.c_str());
    }
  }

 private:
  // False before any success or failure only once one of them is recorded; the timers and probes
  // test it so that nothing is re-armed or sampled after the end.
  bool running() const { return !ended_ && failures_.empty(); }

  void fail(std::string why) {
    failures_.push_back(std::move(why));
    interp_.quit();
  }

  // Polls for a message box and re-arms itself 2 ms after each look, until a box or the time limit
  // ends the run. The closing box is recognised by its text in the current language; any other
  // box, such as the one for a failed file, is dismissed and counts as a failure.
  void watch() {
    if (interp_.eval({"winfo", "exists", kMessageBox}).utf8() == "1") {
      const std::string box = kMessageBox;
      const std::string message = interp_.eval({box + ".msg", "cget", "-text"}).utf8();
      if (message == T.load()->text("info_all_files_downloaded")) {
        // Taken before the box is dismissed, so that closing it is not part of the run time.
        ended_ = Clock::now();
        interp_.eval({box + ".ok", "invoke"});
        interp_.quit();
        return;
      }
      interp_.eval({box + ".ok", "invoke"});
      fail("a box came up: " + message);
      return;
    }
    if (Clock::now() - started_ > kGiveUp) {
      fail("the run did not end in time");
      return;
    }
    interp_.eval({"after", 2, "::bench_watch"});
  }

  void tick() {
    const Clock::time_point now = Clock::now();
    if (!running()) return;
    lateness_ms_.push_back(ms_between(next_tick_due_, now));
    // The next due time counts from this tick, not from the previous due time, so one delay is not
    // charged again to later ticks. A tick due at 10 ms that comes at 14 ms records 4 and makes
    // the next one due at 24.
    next_tick_due_ = now + milliseconds(kTickMs);
    interp_.eval({"after", kTickMs, "::bench_tick"});
  }

  // A press of the left button on `button`, queued behind whatever is waiting already.
  void click(const tk::Widget& button) {
    // The whole sequence is needed: Tk's button bindings invoke the command on release only after
    // the pointer has entered and the button was pressed there. "-when tail" queues the events
    // instead of handling them at once, which is what makes the wait measurable.
    for (const char* event : {"<Enter>", "<Button-1>", "<ButtonRelease-1>"})
      interp_.eval({"event", "generate", button.name(), event, "-x", 4, "-y", 4, "-when", "tail"});
  }

  void probe(const std::string& what) {
    if (!running()) return;
    if (what == "back") {
      // The time is noted before the events are queued, so the measured wait covers everything
      // from here to the handler.
      back_ = post("back");
      click(*app_.back_btn);
    } else if (what == "next") {
      next_ = post("next");
      click(*app_.next_btn);
    } else {
      language_ = post(what == "en" ? "language_en" : "language_pt");
      for (const auto& [code, name] : app_.display_map)
        if (code == what) app_.lang_combo->call({"set", name});
      // Setting a combobox from code does not raise its selection event, so the event is generated
      // separately.
      interp_.eval({"event", "generate", app_.lang_combo->name(), "<<ComboboxSelected>>", "-when", "tail"});
    }
  }

  // Returns an index and not a pointer, because a later push_back may move the log's elements.
  std::size_t post(const char* name) {
    probe_log_.push_back({name, Clock::now(), std::nullopt, std::nullopt});
    return probe_log_.size() - 1;
  }

  // Runs the application's own handler of a probed interaction, timing it.
  tk::Obj handle(std::optional<std::size_t>& pending, const char* command) {
    // Without a pending probe the handler still runs, only untimed. With one, this reading is
    // taken before the handler and the next one after it; a probe posted at 0 that enters at 3 ms
    // and finishes at 8 ms gives 3 and 8.
    if (pending) probe_log_[*pending].wait_ms = ms_between(probe_log_[*pending].posted, Clock::now());
    tk::Obj result = interp_.eval({command});
    if (!pending) return result;
    probe_log_[*pending].handled_ms = ms_between(probe_log_[*pending].posted, Clock::now());
    pending.reset();
    // Back away from the page only briefly, so that the run goes on showing its figures.
    if (&pending == &back_ && running()) interp_.eval({"after", 20, "::bench_probe", "next"});
    // The comparison is by address: `pending` refers to one of the three members, which tells
    // which interaction this was even after the reset.
    if (&pending == &language_) check_lines_later();
    return result;
  }

  void check_lines_later() {
    if (app_.current_step != kDownloadStep) return;
    // Later chunks must write the rebuilt page's lines, in the language just chosen.
    const TextMap& t = *T.load();
    // The fixed text ahead of the first placeholder: a template "Left: {time}" gives "Left: ".
    // With no brace, find returns npos and the whole text is kept.
    const auto prefix = [&](const char* key) {
      const std::string& text = t.text(key);
      return text.substr(0, text.find('{'));
    };
    const std::string time_prefix = prefix("time_label_template");
    const std::string total_prefix = prefix("progress_total_template");
    // The prefixes are captured by copy since the check runs later. A second switch replaces the
    // command, so a check still waiting then compares with the newer language.
    interp_.create_command("::bench_check_lines", [this, time_prefix, total_prefix](auto) {
      if (running() && app_.current_step == kDownloadStep) {
        const std::string time_line = app_.time_label->cget("-text").utf8();
        const std::string total_line = app_.global_label->cget("-text").utf8();
        lines_checked_ = true;
        // rfind with position 0 is a starts-with test. The result only ever goes from true to
        // false, so one stale line is remembered through later checks that pass.
        lines_ok_ = lines_ok_ && time_line.rfind(time_prefix, 0) == 0 && total_line.rfind(total_prefix, 0) == 0;
        if (!lines_ok_) std::fprintf(stderr, "bench: stale lines after the switch: \"%s\", \"%s\"\n", time_line.c_str(), total_line.c_str());
      }
      return tk::Obj();
    });
    interp_.eval({"after", 300, "::bench_check_lines"});
  }

  InstallerApp& app_;
  tk::Interp& interp_;
  bool probes_;
  Clock::time_point started_;
  std::optional<Clock::time_point> ended_;
  Clock::time_point next_tick_due_;
  std::vector<double> lateness_ms_;
  std::vector<std::string> failures_;
  std::vector<Probe> probe_log_;
  // The index in probe_log_ of the interaction still awaiting its handler, empty when there is
  // none.
  std::optional<std::size_t> back_, next_, language_;
  bool lines_checked_ = false;
  bool lines_ok_ = true;
};

}  // namespace

int run_whole_download(const char* argv0, const WizardRunOptions& options) {
  try {
    Wizard wizard(argv0, options.dest);
    RunWatch watch(wizard, options.probes);
    std::thread micro;
    std::optional<MicroFigures> figures;
    if (options.micro) {
      wizard.interp->create_command("::bench_micro", [&](auto) {
        // Measured off the UI thread so that the main loop keeps turning meanwhile. The press on
        // Start touches widgets, so it is handed back to the UI thread afterwards.
        micro = std::thread([&] {
          figures = measure_micro_figures(*wizard.app);
          auto start = [&](tk::Interp&) { watch.start(); };
          wizard.app->ui_thread->run(start);
        });
        return tk::Obj();
      });
      wizard.when_shown("::bench_micro");
    } else {
      wizard.when_shown("::bench_start");
    }
    wizard.app->ui_thread->run_main_loop();
    // The join must come before `figures` is read, since the other thread writes it. The thread is
    // not joinable if the micro command never ran.
    if (micro.joinable()) micro.join();
    if (figures) print_micro_figures(*figures);
    watch.print_figures();
    end_child(watch.succeeded());
  } catch (const std::exception& e) {
    std::printf("failure %s\n", e.what());
    end_child(false);
  }
}

int run_first_file(const char* argv0, const std::string& dest) {
  try {
    Wizard wizard(argv0, dest);
    InstallerApp& app = *wizard.app;
    std::string failure;
    double seconds = 0;
    std::thread worker;
    wizard.interp->create_command("::bench_file", [&](auto) {
      worker = std::thread([&] {
        const ManifestEntry& entry = DOWNLOAD_FILES.front();
        const int total_files = static_cast<int>(DOWNLOAD_FILES.size());
        const Clock::time_point began = Clock::now();
        // An exception leaving a thread's function would terminate the process, so it is kept as
        // text and reported by the main thread after the join.
        try {
          // No run has lent a client here, so download_file creates its own, and that set-up is
          // part of the measured time. The file goes straight into dest, as entry 0 of the
          // manifest.
          app.download_file(entry.url, join_path(dest, entry.name), wall_clock_now(), 0, total_files, entry.name);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        seconds = ms_between(began, Clock::now()) / 1000;
        auto quit = [](tk::Interp& interp) { interp.quit(); };
        // Quitting is handed to the UI thread and ends the main loop, which lets the main thread
        // go on to the join.
        app.ui_thread->run(quit);
      });
      return tk::Obj();
    });
    wizard.when_shown("::bench_file");
    app.ui_thread->run_main_loop();
    worker.join();
    print("file_seconds", seconds);
    if (!failure.empty()) std::printf("failure %s\n", failure.c_str());
    end_child(failure.empty());
  } catch (const std::exception& e) {
    std::printf("failure %s\n", e.what());
    end_child(false);
  }
}

}  // namespace corvalen::bench
