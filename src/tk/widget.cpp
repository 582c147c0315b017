/*
 * Turns operations on a widget into Tcl commands built from its path name. A Widget is only a
 * handle: copies address the same Tk widget, and letting one go leaves the widget on screen until
 * destroy() or the loss of its parent. Option pairs are flattened into words and evaluated by the
 * interpreter, whose Error passes through to the caller. New widgets get a generated path before
 * their creation command runs.
 */
#include "tk/widget.h"

#include <tcl.h>


namespace tk {
namespace {

// Two leading words and two options give six words: name, configure, option, value, option, value.
std::vector<Obj> with_options(std::vector<Obj> words, std::initializer_list<Option> options) {
  words.reserve(words.size() + 2 * options.size());
  for (const Option& option : options) {
    words.emplace_back(option.first);
    words.push_back(option.second);
  }
  return words;
}

// The root's path is already a dot, so it gets no second one: with the counter at 7, a child of
// "." is ".w7", and a child of that made next is ".w7.w8". One counter serves all parents, so a
// path is not used twice.
std::string child_path(const Widget& parent) {
  static unsigned long counter = 0;
  std::string suffix = "w" + std::to_string(++counter);
  return parent.path() == "." ? "." + suffix : parent.path() + "." + suffix;
}

}  // namespace

Widget::Widget(Interp& interp, std::string path)
    : interp_(&interp), path_(std::move(path)), name_(path_) {}

Obj Widget::call(std::initializer_list<Obj> args) const {
  std::vector<Obj> words;
  words.reserve(args.size() + 1);
  words.push_back(name_);
  words.insert(words.end(), args.begin(), args.end());
  return interp_->eval(words);
}

void Widget::configure(std::initializer_list<Option> options) const {
  interp_->eval(with_options({name_, "configure"}, options));
}

void Widget::configure(const char* option, const Obj& value) const {
  interp_->eval({name_, "configure", option, value});
}

Obj Widget::cget(const char* option) const { return interp_->eval({name_, "cget", option}); }

void Widget::geometry(const char* manager, std::initializer_list<Option> options) const {
  interp_->eval(with_options({manager, name_}, options));
}

void Widget::pack(std::initializer_list<Option> options) const { geometry("pack", options); }
void Widget::grid(std::initializer_list<Option> options) const { geometry("grid", options); }
void Widget::place(std::initializer_list<Option> options) const { geometry("place", options); }

void Widget::destroy() const { interp_->eval({"destroy", name_}); }

bool Widget::exists() const {
  Tcl_CmdInfo info;
  // Tk keeps a command named after each living widget and removes it with the widget, so this
  // lookup answers without raising a Tcl error.
  return Tcl_GetCommandInfo(interp_->raw(), path_.c_str(), &info) != 0;
}

std::vector<Widget> Widget::children() const {
  Obj list = interp_->eval({"winfo", "children", name_});
  int count = 0;
  Tcl_Obj** items = nullptr;
  // The items array belongs to the list object, so `list` must stay alive until the loop below has
  // copied the names.
  if (Tcl_ListObjGetElements(interp_->raw(), list.get(), &count, &items) != TCL_OK)
    throw Error("winfo children gave no list");
  std::vector<Widget> children;
  children.reserve(count);
  for (int i = 0; i < count; ++i) children.emplace_back(*interp_, Obj::take(items[i]).utf8());
  return children;
}

void PreparedConfigure::operator()(const Widget& widget, const Obj& value) const {
  // Copying the two held words into the argument list adds references to the same Tcl objects, so
  // whatever Tcl cached in them is found again.
  widget.interp().eval({widget.name(), configure_, option_, value});
}

Widget make_widget(const char* kind, const Widget& parent, std::initializer_list<Option> options) {
  Widget widget(parent.interp(), child_path(parent));
  parent.interp().eval(with_options({kind, widget.name()}, options));
  return widget;
}

Widget root_window(Interp& interp) { return Widget(interp, "."); }

void set_title(const Widget& toplevel, const std::string& title) {
  toplevel.interp().eval({"wm", "title", toplevel.name(), title});
}

Obj font(const char* family, int size, const char* style) {
  // A list keeps a family name with spaces, such as Segoe UI, as one element.
  return style ? Obj::list({family, size, style}) : Obj::list({family, size});
}

}  // namespace tk
