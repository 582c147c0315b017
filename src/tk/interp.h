// The Tcl interpreter with Tk loaded, the only way into the toolkit.
// Made, used and destroyed on the UI thread alone.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tk/obj.h"

struct Tcl_Interp;

namespace tk {

// A failure reported by Tcl or Tk; what() is the toolkit's description.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Interp {
 public:
  // A C++ command: gets the words after the command name, returns the command's result.
  using Command = std::function<Obj(std::span<const Obj> args)>;

  // Loads Tcl and Tk and creates the root window ".". Throws Error naming what failed.
  explicit Interp(const char* argv0);
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one command whose every word is its own value; throws Error on failure.
  Obj eval(std::initializer_list<Obj> words);
  Obj eval(std::span<const Obj> words);

  // Binds `name` to `command`. A C++ exception thrown by it becomes a Tcl error and
  // never reaches Tcl's C code.
  void create_command(const std::string& name, Command command);

  // Dispatches events until quit() is called or the root window is destroyed.
  void run_main_loop();
  void quit() { quit_requested_ = true; }
  bool quit_requested() const { return quit_requested_; }

  // How far update_idletasks takes the drawing under X11; elsewhere Tk's event loop
  // hands it to the screen.
  enum class Drawing {
    sent,   // written to the X server, which draws it soon after
    drawn,  // and drawn by the server, as Tk's own `update idletasks` waits for
  };
  // Carries out pending redraws and geometry changes and, under X11, hands the drawing to
  // the X server; handles no user input.
  void update_idletasks(Drawing drawing = Drawing::sent);

  Tcl_Interp* raw() const { return interp_; }

 private:
  Tcl_Interp* interp_ = nullptr;
  bool quit_requested_ = false;
};

}  // namespace tk
