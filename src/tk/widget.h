// A Tk widget addressed by its path name, with the few operations the wizard uses.
// UI thread only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tk/interp.h"
#include "tk/obj.h"

namespace tk {

// One "-option value" pair.
using Option = std::pair<const char*, Obj>;

class Widget {
 public:
  Widget(Interp& interp, std::string path);

  Interp& interp() const { return *interp_; }
  const std::string& path() const { return path_; }
  const Obj& name() const { return name_; }

  // `path subcommand args...`, e.g. call({"insert", "1.0", text}).
  Obj call(std::initializer_list<Obj> args) const;
  void configure(std::initializer_list<Option> options) const;
  void configure(const char* option, const Obj& value) const;
  Obj cget(const char* option) const;
  void pack(std::initializer_list<Option> options = {}) const;
  void grid(std::initializer_list<Option> options) const;
  void place(std::initializer_list<Option> options) const;
  void destroy() const;

  // Whether the widget still exists (its page may have been emptied).
  bool exists() const;
  std::vector<Widget> children() const;

 private:
  void geometry(const char* manager, std::initializer_list<Option> options) const;

  Interp* interp_;
  std::string path_;
  Obj name_;
};

// `widget configure option value` for one option set again and again: the words
// "configure" and the option are made once, so that Tcl and Tk keep their lookups in them.
class PreparedConfigure {
 public:
  explicit PreparedConfigure(const char* option) : configure_("configure"), option_(option) {}
  void operator()(const Widget& widget, const Obj& value) const;

 private:
  Obj configure_;
  Obj option_;
};

// Creates a widget of `kind` ("label", "ttk::button", ...) as a new child of `parent`.
Widget make_widget(const char* kind, const Widget& parent, std::initializer_list<Option> options = {});

Widget root_window(Interp& interp);
void set_title(const Widget& toplevel, const std::string& title);

// A font description: family, size in points and optional style words.
Obj font(const char* family, int size, const char* style = nullptr);

}  // namespace tk
