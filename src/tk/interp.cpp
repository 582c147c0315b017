#include "tk/interp.h"

#include <tcl.h>
#include <tk.h>

#include <cstdio>
#include <string>

#include "tk/drawing_handoff.h"

namespace tk {
namespace {

std::string result_text(Tcl_Interp* interp) { return Obj::take(Tcl_GetObjResult(interp)).utf8(); }

int dispatch_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* command = static_cast<Interp::Command*>(data);
  try {
    std::vector<Obj> args;
    args.reserve(objc > 0 ? objc - 1 : 0);
    // objv[0] is the command's own name, so a call of three words gives two arguments.
    for (int i = 1; i < objc; ++i) args.push_back(Obj::take(objv[i]));
    Obj result = (*command)(args);
    // An empty Obj has nothing to hand over; the result then stays as the interpreter holds it,
    // perhaps from an eval made inside the command.
    if (result) Tcl_SetObjResult(interp, result.get());
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Obj(e.what()).get());
  } catch (...) {
    Tcl_SetObjResult(interp, Obj("unknown C++ exception").get());
  }
  return TCL_ERROR;
}

// Tcl calls this when the command is deleted or replaced, or when its interpreter goes.
void delete_command(ClientData data) { delete static_cast<Interp::Command*>(data); }

// Background errors (a failing button command, say) are printed with their trace
// on standard error; the event loop goes on.
Obj report_background_error(std::span<const Obj> args, Tcl_Interp* interp) {
  std::string message = args.empty() ? std::string() : args[0].utf8();
  std::string trace;
  if (args.size() >= 2) {
    Tcl_Obj* info = nullptr;
    Obj key("-errorinfo");
    // A missing key also gives TCL_OK, with info left null, hence both tests.
    if (Tcl_DictObjGet(interp, args[1].get(), key.get(), &info) == TCL_OK && info)
      trace = Obj::take(info).utf8();
  }
  std::fprintf(stderr, "corvalen-setup: error: %s\n", trace.empty() ? message.c_str() : trace.c_str());
  std::fflush(stderr);
  return {};
}

}  // namespace

Interp::Interp(const char* argv0) {
  Tcl_FindExecutable(argv0);
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK) {
    // The text is copied out before the interpreter that owns it is deleted. The deletion happens
    // here because a throwing constructor never reaches the destructor.
    std::string why = result_text(interp_);
    Tcl_DeleteInterp(interp_);
    throw Error("Tcl could not be initialised: " + why);
  }
  // Tk names the application (for `send`, and the window class) after argv0.
  Tcl_SetVar2Ex(interp_, "argv0", nullptr, Obj(argv0).get(), TCL_GLOBAL_ONLY);
  if (Tk_Init(interp_) != TCL_OK) {
    std::string why = result_text(interp_);
    Tcl_DeleteInterp(interp_);
    throw Error("Tk could not open its window: " + why);
  }
  Tcl_Interp* raw_interp = interp_;
  create_command("::corvalen_background_error", [raw_interp](std::span<const Obj> args) {
    return report_background_error(args, raw_interp);
  });
  eval({"interp", "bgerror", "", "::corvalen_background_error"});
}

Interp::~Interp() {
  if (interp_ && !Tcl_InterpDeleted(interp_)) Tcl_DeleteInterp(interp_);
}

Obj Interp::eval(std::initializer_list<Obj> words) {
  return eval(std::span<const Obj>(words.begin(), words.size()));
}

Obj Interp::eval(std::span<const Obj> words) {
  // Obj is a single pointer, so a span of them is the objv array Tcl wants.
  static_assert(sizeof(Obj) == sizeof(Tcl_Obj*));
  auto* objv = reinterpret_cast<Tcl_Obj* const*>(words.data());
  int code = Tcl_EvalObjv(interp_, static_cast<int>(words.size()), objv, TCL_EVAL_GLOBAL);
  // The reference taken here keeps the value alive when the next evaluation replaces the
  // interpreter's result.
  Obj result = Obj::take(Tcl_GetObjResult(interp_));
  if (code != TCL_OK) throw Error(result.utf8());
  return result;
}

void Interp::create_command(const std::string& name, Command command) {
  Tcl_CreateObjCommand(interp_, name.c_str(), dispatch_command, new Command(std::move(command)),
                       delete_command);
}

// The quit flag is read between events, so quit() called from a handler takes effect once that
// handler returns.
void Interp::run_main_loop() {
  while (!quit_requested_ && Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(0);
}

void Interp::update_idletasks(Drawing drawing) {
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
  }
  hand_over_drawing(interp_, drawing);
}

}  // namespace tk
