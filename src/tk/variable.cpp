/*
 * Ties one global Tcl variable, under a generated name, to the life of a C++ object. Nothing is
 * cached: get() reads the variable itself, so a change made by a bound widget shows at the next
 * call. Failures are thrown as Error with Tcl's message.
 */
#include "tk/variable.h"

#include <tcl.h>

namespace tk {
namespace {

Obj next_variable_name() {
  // The first name is ::corvalen_var1; numbers are not reused. The counter has no lock and relies
  // on the single UI thread.
  static unsigned long counter = 0;
  return Obj("::corvalen_var" + std::to_string(++counter));
}

}  // namespace

Variable::Variable(Interp& interp, const Obj& initial) : interp_(&interp), name_(next_variable_name()) {
  set(initial);
}

// The moved-from name is left empty, which makes the other destructor skip the unset.
Variable::Variable(Variable&& other) noexcept : interp_(other.interp_), name_(std::move(other.name_)) {}

Variable::~Variable() {
  if (name_) Tcl_UnsetVar2(interp_->raw(), Tcl_GetString(name_.get()), nullptr, TCL_GLOBAL_ONLY);
}

void Variable::set(const Obj& value) const {
  if (!Tcl_ObjSetVar2(interp_->raw(), name_.get(), nullptr, value.get(),
                      TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
    throw Error(Obj::take(Tcl_GetObjResult(interp_->raw())).utf8());
}

Obj Variable::get() const {
  Tcl_Obj* value = Tcl_ObjGetVar2(interp_->raw(), name_.get(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (!value) throw Error(Obj::take(Tcl_GetObjResult(interp_->raw())).utf8());
  return Obj::take(value);
}

bool Variable::get_bool() const {
  int flag = 0;
  Obj value = get();
  // Tcl's spellings of a boolean are accepted, such as 1, yes or true; other text throws.
  if (Tcl_GetBooleanFromObj(interp_->raw(), value.get(), &flag) != TCL_OK)
    throw Error(Obj::take(Tcl_GetObjResult(interp_->raw())).utf8());
  return flag != 0;
}

}  // namespace tk
