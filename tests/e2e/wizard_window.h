// The wizard's window as a user meets it, on a test's own X display: real pointer clicks
// and key presses through xdotool, and what the window shows read through a TkProbe.
// Test thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/tk_probe.h"
#include "e2e/x_display.h"

namespace corvalen::e2e {

using namespace std::chrono_literals;

struct Widget {
  std::string path;
  std::string cls;
  bool mapped = false;
  int x = 0;  // on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  std::string text;
};

// A message box that is up.
struct Box {
  std::string icon;  // Tk's icon name: "warning", "error" or "information"
  std::string title;
  std::string message;
};

// Polls `done` until it holds; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

class WizardWindow {
 public:
  explicit WizardWindow(const XDisplay& display);

  // Waits until the wizard's interpreter answers and its window is mapped.
  void wait_until_shown(std::chrono::milliseconds timeout = 20s);

  TkProbe& probe() { return probe_; }
  std::string read(std::string_view script) { return probe_.wizard(script); }

  // The mapped widgets below `root`, depth first in creation order.
  std::vector<Widget> widgets(const std::string& root = ".");
  // The mapped widgets of the page shown, in creation order.
  std::vector<Widget> page();
  std::vector<std::string> page_texts();  // the texts of the page's labels, in order
  std::vector<std::string> sidebar_texts();
  // The sidebar label drawn in the highlight colours; -1 when not exactly one is.
  int highlighted_step();
  // The bar's Back, Next and Cancel.
  std::vector<Widget> bar_buttons();
  Widget language_chooser();

  // The one mapped widget of the window (message boxes and dialogs included) showing
  // `text`; throws when there is none or more.
  Widget find(const std::string& text);
  bool enabled(const Widget& widget);

  void click(const Widget& widget);
  void click_at(int x, int y);
  void click_text(const std::string& text) { click(find(text)); }
  void key(const std::string& keysym);
  void type(const std::string& text);

  // The message box that is up, if any.
  std::optional<Box> box();
  Box wait_for_box(std::chrono::milliseconds timeout = 20s);
  // Clicks the box's OK button and waits until it is gone.
  void dismiss_box();

  // Clicks `button` and answers the real folder chooser with `folder`; `typed` runs while
  // the chooser shows the typed folder.
  void choose_folder(const Widget& button, const std::string& folder, const std::function<void()>& typed = {});
  // Picks the chooser entry whose text starts with `name` with the pointer.
  void select_language(const std::string& name);

  // The window as PNG.
  void screenshot(const std::filesystem::path& file);

  // The top-level window as X knows it, for xprop and WM_DELETE_WINDOW.
  std::string window_id();

 private:
  std::string display_;
  TkProbe probe_;
  std::optional<std::pair<int, int>> pointer_;
};

}  // namespace corvalen::e2e
