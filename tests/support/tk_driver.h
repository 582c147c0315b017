// Drives the real wizard in-process on a real Tk root for tests under Xvfb: presses
// buttons, reads widget options back, and answers the message boxes and the folder
// chooser as they come up. UI (test) thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tk/interp.h"
#include "tk/widget.h"
#include "wizard/installer_app.h"

namespace corvalen::testing {

struct ShownBox {
  std::string icon;  // "warning", "error" or "info"
  std::string title;
  std::string message;
};

class TkDriver {
 public:
  TkDriver();
  ~TkDriver();
  TkDriver(const TkDriver&) = delete;
  TkDriver& operator=(const TkDriver&) = delete;

  tk::Interp& interp() { return *interp_; }
  tk::Widget root() { return tk::root_window(*interp_); }

  // Start-up as the program does it: Portuguese, the title, the application object.
  InstallerApp& start_app();
  InstallerApp& app() { return *app_; }

  void press(const tk::Widget& widget);  // the widget's own `invoke`
  std::string option(const tk::Widget& widget, const char* name);
  std::string text(const tk::Widget& widget) { return option(widget, "-text"); }
  std::string state(const tk::Widget& widget);  // "normal" or "disabled"
  int highlighted_step();                        // the one sidebar label in highlight colours, or -1

  // Message boxes that came up (each already dismissed with its button).
  const std::vector<ShownBox>& boxes() const { return boxes_; }
  void clear_boxes() { boxes_.clear(); }

  // The next folder choice returns `path` ("" = cancelled) without a dialog.
  void stand_in_chooser(std::string path);
  // The real folder chooser, when it opens, is answered with `path`.
  void answer_real_chooser(std::string path);

  // Runs the event loop until `done` holds or the time is up; returns whether it held.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void pump_for(std::chrono::milliseconds time);

 private:
  void watch_dialogs();

  std::unique_ptr<tk::Interp> interp_;
  std::unique_ptr<InstallerApp> app_;
  std::vector<ShownBox> boxes_;
  std::optional<std::string> stand_in_choice_;
  std::optional<std::string> real_chooser_answer_;
};

// A fresh empty folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whole file contents; throws when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace corvalen::testing
