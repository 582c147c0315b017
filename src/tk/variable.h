// A global Tcl variable that widgets bind to (-variable, -textvariable); unset when
// its owner goes. UI thread only.
#pragma once

#include <string>

#include "tk/interp.h"
#include "tk/obj.h"

namespace tk {

class Variable {
 public:
  Variable(Interp& interp, const Obj& initial);
  ~Variable();
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;
  Variable(Variable&& other) noexcept;
  Variable& operator=(Variable&&) = delete;

  const Obj& name() const { return name_; }
  void set(const Obj& value) const;
  Obj get() const;
  std::string get_text() const { return get().utf8(); }
  bool get_bool() const;

 private:
  Interp* interp_;
  Obj name_;
};

}  // namespace tk
