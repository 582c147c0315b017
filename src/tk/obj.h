// A Tcl value held by C++: owns exactly one reference to one Tcl_Obj.
// UI thread only, like every use of the interpreter.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

struct Tcl_Obj;

namespace tk {

class Obj {
 public:
  Obj() noexcept = default;
  // A text in standard UTF-8; converted to Tcl's internal form.
  Obj(std::string_view utf8);  // NOLINT: implicit, so option tables read naturally
  Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
  Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
  Obj(int value);
  Obj(long long value);
  Obj(double value);

  // Takes a reference of its own to `obj` (which may be a fresh, unreferenced one).
  static Obj take(Tcl_Obj* obj);
  static Obj list(std::initializer_list<Obj> items);

  Obj(const Obj& other) noexcept;
  Obj& operator=(const Obj& other) noexcept;
  Obj(Obj&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Obj& operator=(Obj&& other) noexcept;
  ~Obj();

  Tcl_Obj* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

  // The value as standard UTF-8 (characters beyond U+FFFF as one 4-byte sequence).
  std::string utf8() const;

 private:
  Tcl_Obj* obj_ = nullptr;
};

// Tcl's internal text form <-> standard UTF-8.
std::string to_tcl_text(std::string_view utf8);
std::string from_tcl_text(std::string_view tcl_text);

}  // namespace tk
