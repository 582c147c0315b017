/*
 * Drives the wizard from outside: state is read through a Tk probe, while clicks and keys go
 * through xdotool to the X display and so take the same way as a user's. Most queries rest on
 * widgets(), a snapshot of what is visible with places and texts, and on find_frames(), which
 * tells the window's areas apart. Clicks use the places in such a snapshot, so it has to be fresh.
 * The window changes on its own meanwhile, which is why the waiting methods poll, and most of them
 * take a probe error as a window that is not there.
 */
#include "e2e/wizard_window.h"

#include <signal.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvalen::e2e {
namespace {

// Tk draws its message box and folder chooser on X11 as ordinary widgets under these internal
// paths, which lets the probe read them like the wizard's own.
constexpr const char* kMessageBox = ".__tk__messagebox";
constexpr const char* kChooser = ".__tk_choosedir";
constexpr const char* kChooserEntry = ".__tk_choosedir.contents.f2.ent";
constexpr const char* kChooserOk = ".__tk_choosedir.contents.f2.ok";

// Empty parts in the middle are kept, but a separator at the end adds none: "a,b," gives a and b,
// and an empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Undoes the probe's escapes, which keep line breaks and tabs in a text from splitting its record.
// A backslash at the very end stays as it is.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    // Steps past the escaped character, so it is not looked at again: two backslashes and an n
    // give one backslash and an n, not a line break.
    const char next = text[++i];
    out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
  }
  return out;
}

bool is_label(const Widget& w) { return w.cls == "Label" || w.cls == "TLabel"; }

}  // namespace

// The condition is tried at least once, even with a timeout of zero. What it throws passes through
// to the caller, so conditions that can meet a vanished window catch ProbeError themselves.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(15ms);
  }
}

WizardWindow::WizardWindow(const XDisplay& display) : display_(display.name()), probe_(display.name()) {
  // A probe or tool that dies must fail the test, not end it through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

// Looking for the application is repeated in each round, since the program may not have registered
// with the display yet.
void WizardWindow::wait_until_shown(std::chrono::milliseconds timeout) {
  const bool shown = wait_until(
      [&] {
        try {
          probe_.local("find_app");
          return read("winfo ismapped .") == "1";
        } catch (const ProbeError&) {
          return false;
        }
      },
      timeout);
  if (!shown) throw std::runtime_error("the wizard's window did not come up");
}

// One line per widget with tab-separated fields, the escaped text last. Widgets that are not
// mapped are dropped, so callers such as find() and page() see just what is on the screen.
std::vector<Widget> WizardWindow::widgets(const std::string& root) {
  std::vector<Widget> out;
  for (const std::string& line : split(probe_.local("widgets " + root), '\n')) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 7) continue;
    // A widget without text ends its line with a tab, for which split() yields no eighth part, so
    // the empty text is put back.
    if (f.size() == 7) f.emplace_back();
    Widget w{f[0], f[1], f[2] == "1", std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]),
             unescape(f[7])};
    if (w.mapped) out.push_back(std::move(w));
  }
  return out;
}

namespace {

// Tk paths of the three areas; an empty one has not been found.
struct Frames {
  std::string sidebar, content, bar;
};

Frames find_frames(WizardWindow& window) {
  // Told apart by what they hold: the sidebar only labels, the bar the themed buttons.
  Frames frames;
  for (const std::string& child : split(window.read("winfo children ."), ' ')) {
    if (window.read("winfo class " + child) != "Frame") continue;
    std::set<std::string> classes;
    for (const std::string& inner : split(window.read("winfo children " + child), ' ')) {
      if (!inner.empty()) classes.insert(window.read("winfo class " + inner));
    }
    // Themed buttons and nothing else; a page that mixes a button with other widgets is left to
    // the content area.
    if (classes.count("TButton") != 0 && classes.size() == 1) {
      frames.bar = child;
    } else if (frames.sidebar.empty() && classes == std::set<std::string>{"Label"} &&
               split(window.read("winfo children " + child), ' ').size() == 6) {
      frames.sidebar = child;
    } else {
      frames.content = child;
    }
  }
  if (frames.sidebar.empty() || frames.content.empty() || frames.bar.empty()) {
    throw std::runtime_error("the window has not its sidebar, content area and button bar: " +
                             window.read("winfo children ."));
  }
  return frames;
}

}  // namespace

std::vector<Widget> WizardWindow::page() { return widgets(find_frames(*this).content); }

std::vector<std::string> WizardWindow::page_texts() {
  std::vector<std::string> texts;
  for (const Widget& w : page()) {
    if (is_label(w)) texts.push_back(w.text);
  }
  return texts;
}

std::vector<std::string> WizardWindow::sidebar_texts() {
  std::vector<std::string> texts;
  for (const Widget& w : widgets(find_frames(*this).sidebar)) texts.push_back(w.text);
  return texts;
}

// Finds the label whose background no other label shares, without knowing the colours: a, a, b, a,
// a, a gives 2. With no such label, or with two, the answer is -1.
int WizardWindow::highlighted_step() {
  const std::vector<Widget> labels = widgets(find_frames(*this).sidebar);
  std::vector<std::string> colours;
  for (const Widget& w : labels) colours.push_back(read(w.path + " cget -bg"));
  int found = -1;
  for (std::size_t i = 0; i < colours.size(); ++i) {
    // Counts the label itself as well, so 1 means that the colour is unique.
    std::size_t same = 0;
    for (const std::string& c : colours) same += c == colours[i];
    if (same == 1) {
      if (found >= 0) return -1;
      found = static_cast<int>(i);
    }
  }
  return found;
}

std::vector<Widget> WizardWindow::bar_buttons() { return widgets(find_frames(*this).bar); }

Widget WizardWindow::language_chooser() {
  for (const Widget& w : widgets(".")) {
    if (w.cls == "TCombobox") return w;
  }
  throw std::runtime_error("no language chooser");
}

// Throws unless exactly one visible widget shows the text, so a click can't land on the wrong one
// of two.
Widget WizardWindow::find(const std::string& text) {
  std::vector<Widget> found;
  for (Widget& w : widgets(".")) {
    if (w.text == text) found.push_back(std::move(w));
  }
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " widgets show \"" + text + "\"");
  }
  return found.front();
}

// Themed widgets such as TButton keep disabled as a state flag and are asked with instate; the
// classic ones have a -state option.
bool WizardWindow::enabled(const Widget& widget) {
  if (widget.cls.front() == 'T') return read(widget.path + " instate !disabled") == "1";
  return read(widget.path + " cget -state") != "disabled";
}

void WizardWindow::click_at(int x, int y) {
  // xdotool's --sync waits for a motion that never comes when the pointer is there already.
  if (pointer_ != std::pair(x, y)) {
    run_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, {"DISPLAY=" + display_});
    // Lets a second click on the same spot skip the move. This holds as long as nothing else moves
    // the pointer on this display.
    pointer_ = std::pair(x, y);
  }
  run_tool({"xdotool", "click", "1"}, {"DISPLAY=" + display_});
}

// Clicks the middle: x 100 and width 80 give 140. Tk reports a width of 1 for a widget it has not
// laid out yet, which is refused.
void WizardWindow::click(const Widget& widget) {
  if (!widget.mapped || widget.width <= 1) throw std::runtime_error(widget.path + " is not shown");
  click_at(widget.x + widget.width / 2, widget.y + widget.height / 2);
}

void WizardWindow::key(const std::string& keysym) {
  run_tool({"xdotool", "key", "--delay", "5", keysym}, {"DISPLAY=" + display_});
}

// Goes to whatever has the focus, so the target has to be clicked first. The -- keeps a text that
// starts with a dash from being read as an option.
void WizardWindow::type(const std::string& text) {
  run_tool({"xdotool", "type", "--delay", "5", "--", text}, {"DISPLAY=" + display_});
}

std::optional<Box> WizardWindow::box() {
  try {
    if (read(std::string("winfo ismapped ") + kMessageBox) != "1") return std::nullopt;
    Box box;
    box.title = read(std::string("wm title ") + kMessageBox);
    box.message = read(std::string(kMessageBox) + ".msg cget -text");
    box.icon = read(std::string(kMessageBox) + ".bitmap cget -image");
    // The icon is a Tk image name with namespaces; "::tk::icons::warning" is cut after its last
    // colons to "warning".
    if (const std::size_t colons = box.icon.rfind("::"); colons != std::string::npos) {
      box.icon = box.icon.substr(colons + 2);
    }
    return box;
  } catch (const ProbeError&) {
    return std::nullopt;  // no box, or one going away while it was read
  }
}

// Returns the very reading that ended the wait, and leaves the box open.
Box WizardWindow::wait_for_box(std::chrono::milliseconds timeout) {
  std::optional<Box> shown;
  if (!wait_until([&] { return (shown = box()).has_value(); }, timeout)) {
    throw std::runtime_error("no message box came up");
  }
  return *shown;
}

void WizardWindow::dismiss_box() {
  const std::string ok = std::string(kMessageBox) + ".ok";
  // Read before the click, as the id is what tells this box from a following one.
  const std::string id = read(std::string("winfo id ") + kMessageBox);
  const std::vector<Widget> shown = widgets(kMessageBox);
  for (const Widget& w : shown) {
    if (w.path == ok) click(w);
  }
  // The worker may raise the next box at once, under the same path but as a new window.
  const bool gone = wait_until([&] {
    try {
      return read(std::string("winfo id ") + kMessageBox) != id;
    } catch (const ProbeError&) {
      return true;
    }
  });
  if (!gone) throw std::runtime_error("the message box did not go away");
}

// Clicks the button, replaces the path in the chooser's entry, runs `typed` and then confirms.
void WizardWindow::choose_folder(const Widget& button, const std::string& folder,
                                 const std::function<void()>& typed) {
  click(button);
  const auto chooser_shown = [&] {
    try {
      return read(std::string("winfo ismapped ") + kChooser) == "1";
    } catch (const ProbeError&) {
      return false;
    }
  };
  if (!wait_until(chooser_shown)) throw std::runtime_error("the folder chooser did not come up");
  for (const Widget& w : widgets(kChooser)) {
    if (w.path == kChooserEntry) click(w);
  }
  // In a Tk entry on X11 these keys go to the start of the line and delete to its end, so the
  // typed path replaces the one offered instead of joining it.
  key("ctrl+a");
  key("ctrl+k");
  type(folder);
  if (typed) typed();
  // The first OK opens the typed folder in the chooser, the next one chooses it.
  for (int attempt = 0; attempt < 4 && chooser_shown(); ++attempt) {
    for (const Widget& w : widgets(kChooser)) {
      if (w.path == kChooserOk) click(w);
    }
    // An OK that merely opens the folder leaves the chooser up, so this wait runs out and the next
    // round clicks again.
    wait_until([&] { return !chooser_shown(); }, 1500ms);
  }
  if (chooser_shown()) throw std::runtime_error("the folder chooser did not take " + folder);
}

// `name` may be just the beginning of an entry. The list of values comes from the wizard, while
// the search runs in the probe and gives the index, or -1.
void WizardWindow::select_language(const std::string& name) {
  const Widget chooser = language_chooser();
  const std::string index =
      probe_.local("lsearch -glob [wizard {" + chooser.path + " cget -values}] {" + name + "*}");
  if (index == "-1") throw std::runtime_error("the language chooser offers no " + name);
  click(chooser);
  // The list is a window of its own that Tk's combobox creates below itself; reading it before it
  // exists raises the probe error caught below.
  const std::string popdown = chooser.path + ".popdown";
  const std::string list = popdown + ".f.l";
  if (!wait_until([&] {
        try {
          return read("winfo ismapped " + popdown) == "1";
        } catch (const ProbeError&) {
          return false;
        }
      })) {
    throw std::runtime_error("the language list did not open");
  }
  // bbox gives the row's place inside the list, so the list's place on the screen is added: 500
  // for the list, 1 for x and 80 for the width give 541.
  std::istringstream bbox(read(list + " bbox " + index));
  int x = 0, y = 0, w = 0, h = 0;
  bbox >> x >> y >> w >> h;
  const int left = std::stoi(read("winfo rootx " + list));
  const int top = std::stoi(read("winfo rooty " + list));
  click_at(left + x + w / 2, top + y + h / 2);
  if (!wait_until([&] { return read("winfo ismapped " + popdown) == "0"; })) {
    throw std::runtime_error("the language list did not close");
  }
}

// Takes the top left 720x480 of the screen, where the window lies, so boxes and the chooser over
// it are in the picture too. +repage drops the offset that the crop leaves behind.
void WizardWindow::screenshot(const std::filesystem::path& file) {
  run_tool({"import", "-display", display_, "-window", "root", "-crop", "720x480+0+0", "+repage", file.string()},
           {"PATH=" + path_variable()}, 30s);
}

std::string WizardWindow::window_id() {
  // Without a window manager Tk's wrapper, which carries the title and the hints, is the
  // parent of the root widget's window.
  const std::string tree = run_tool({"xwininfo", "-tree", "-id", read("winfo id .")}, {"DISPLAY=" + display_});
  const std::string label = "Parent window id: ";
  const std::size_t at = tree.find(label);
  if (at == std::string::npos) throw std::runtime_error("xwininfo names no parent window");
  const std::size_t start = at + label.size();
  // The id ends at the next space: "Parent window id: 0x400003 (...)" gives 0x400003.
  return tree.substr(start, tree.find(' ', start) - start);
}

}  // namespace corvalen::e2e
