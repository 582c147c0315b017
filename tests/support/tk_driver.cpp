/*
 * Runs a real Tk interpreter for a test and answers dialogs from a timer within its event loop, so
 * that a modal dialog which blocks its caller still gets its answer. The constructor starts the
 * timer and watch_dialogs() renews it on each run; it fires only while events are processed, by
 * the pump methods or by a dialog's own wait. start_app() must come before app() and
 * highlighted_step(), which dereference app_.
 */
#include "support/tk_driver.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wizard/text_table.h"

namespace corvalen::testing {
namespace {

constexpr const char* kMessageBox = ".__tk__messagebox";
constexpr const char* kChooser = ".__tk_choosedir";

// Looks for a part of the image name, so "::tk::icons::warning" gives "warning"; a name that
// matches nothing comes back unchanged.
std::string icon_of(const std::string& image) {
  if (image.find("warning") != std::string::npos) return "warning";
  if (image.find("error") != std::string::npos) return "error";
  if (image.find("information") != std::string::npos) return "info";
  return image;
}

}  // namespace

TkDriver::TkDriver() : interp_(std::make_unique<tk::Interp>("corvalen-tests")) {
  init_language();
  interp_->create_command("::corvalen_test_watch", [this](std::span<const tk::Obj>) {
    watch_dialogs();
    return tk::Obj();
  });
  interp_->eval({"after", 5, "::corvalen_test_watch"});
}

TkDriver::~TkDriver() {
  // The application goes while interp_ is still alive, and before the language is set up again.
  app_.reset();
  init_language();
}

InstallerApp& TkDriver::start_app() {
  tk::set_title(root(), T.load()->text_or("app_title", "Installer"));
  app_ = std::make_unique<InstallerApp>(root());
  interp_->update_idletasks();
  return *app_;
}

void TkDriver::watch_dialogs() {
  tk::Interp& in = *interp_;
  if (in.eval({"winfo", "exists", kMessageBox}).utf8() == "1") {
    const std::string box = kMessageBox;
    // Everything is read before the button is invoked, because that destroys the box and its
    // widgets.
    ShownBox shown{icon_of(in.eval({box + ".bitmap", "cget", "-image"}).utf8()),
                   in.eval({"wm", "title", box}).utf8(), in.eval({box + ".msg", "cget", "-text"}).utf8()};
    boxes_.push_back(shown);
    in.eval({box + ".ok", "invoke"});
  }
  // The answer is not cleared after use, so later real choosers get the same path.
  if (real_chooser_answer_ && in.eval({"winfo", "exists", kChooser}).utf8() == "1") {
    const std::string entry = std::string(kChooser) + ".contents.f2.ent";
    // Without this, the path would be inserted in front of the text the entry already holds.
    in.eval({entry, "delete", 0, "end"});
    in.eval({entry, "insert", 0, *real_chooser_answer_});
    in.eval({std::string(kChooser) + ".contents.f2.ok", "invoke"});
  }
  // `after` fires once, so each run has to schedule the next.
  in.eval({"after", 5, "::corvalen_test_watch"});
}

void TkDriver::press(const tk::Widget& widget) { widget.call({"invoke"}); }

std::string TkDriver::option(const tk::Widget& widget, const char* name) { return widget.cget(name).utf8(); }

std::string TkDriver::state(const tk::Widget& widget) {
  // ttk widgets report their -state as given; "disabled" also shows in `instate`.
  return widget.call({"instate", "disabled"}).utf8() == "1" ? "disabled" : "normal";
}

// Both colours must match. No match gives -1; labels 0 and 2 both matching give -2.
int TkDriver::highlighted_step() {
  int found = -1;
  for (size_t i = 0; i < app_->steps_labels.size(); ++i) {
    const tk::Widget& label = app_->steps_labels[i];
    if (option(label, "-bg") == "#c9daf8" && option(label, "-fg") == "black") {
      if (found != -1) return -2;  // more than one
      found = static_cast<int>(i);
    }
  }
  return found;
}

// Replaces the Tk command itself, so later choices get this answer too. The path is read when the
// command runs, so another call here changes it.
void TkDriver::stand_in_chooser(std::string path) {
  stand_in_choice_ = std::move(path);
  interp_->create_command("::tk_chooseDirectory",
                          [this](std::span<const tk::Obj>) { return tk::Obj(stand_in_choice_.value_or("")); });
}

void TkDriver::answer_real_chooser(std::string path) { real_chooser_answer_ = std::move(path); }

bool TkDriver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The timer makes vwait return after about 2 ms even when nothing else happens; otherwise the
    // deadline might never be looked at.
    interp_->eval({"after", 2, "set", "::corvalen_test_tick", 1});
    interp_->eval({"vwait", "::corvalen_test_tick"});
  }
  return true;
}

void TkDriver::pump_for(std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  // The extra second lets the condition end the wait, not the timeout: for 50 ms, the condition
  // holds at 50 and the deadline is near 1050.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, time + std::chrono::seconds(1));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvalen-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  // An empty file inserts nothing and sets failbit on out, but str() still returns "".
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

}  // namespace corvalen::testing
