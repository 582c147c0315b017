/*
 * Manages the reference counts of Tcl values and converts text at the border between C++ and Tcl.
 * Constructors turn standard UTF-8 into Tcl's form and utf8() turns it back, both skipping the
 * conversion for plain ASCII. Each non-empty Obj accounts for one reference, which copying adds to
 * and moving hands over.
 */
#include "tk/obj.h"

#include <tcl.h>

#include <algorithm>

namespace tk {
namespace {

// Bytes 1 to 127 are the same in both text forms. NUL is left out because Tcl stores it as two
// bytes, so a text containing it must be converted.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

Tcl_Encoding utf8_encoding() {
  // Looked up once and kept for the life of the process.
  static Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
  return encoding;
}

}  // namespace

std::string to_tcl_text(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return out;
}

std::string from_tcl_text(std::string_view tcl_text) {
  if (is_ascii(tcl_text)) return std::string(tcl_text);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), tcl_text.data(), static_cast<int>(tcl_text.size()), &ds);
  std::string out(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return out;
}

Obj::Obj(std::string_view utf8) {
  if (is_ascii(utf8)) {
    obj_ = Tcl_NewStringObj(utf8.data(), static_cast<int>(utf8.size()));
  } else {
    std::string internal = to_tcl_text(utf8);
    obj_ = Tcl_NewStringObj(internal.data(), static_cast<int>(internal.size()));
  }
  Tcl_IncrRefCount(obj_);
}

Obj::Obj(int value) : obj_(Tcl_NewIntObj(value)) { Tcl_IncrRefCount(obj_); }
Obj::Obj(long long value) : obj_(Tcl_NewWideIntObj(value)) { Tcl_IncrRefCount(obj_); }
Obj::Obj(double value) : obj_(Tcl_NewDoubleObj(value)) { Tcl_IncrRefCount(obj_); }

Obj Obj::take(Tcl_Obj* obj) {
  Obj result;
  result.obj_ = obj;
  // A fresh object goes from 0 references to 1, so the destructor frees it; one already held
  // elsewhere merely gains an owner.
  if (obj) Tcl_IncrRefCount(obj);
  return result;
}

Obj Obj::list(std::initializer_list<Obj> items) {
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  // Appending gives the list its own reference to the item, so the caller's Obj may go afterwards.
  // Items must not be empty.
  for (const Obj& item : items) Tcl_ListObjAppendElement(nullptr, list, item.get());
  return take(list);
}

Obj::Obj(const Obj& other) noexcept : obj_(other.obj_) {
  if (obj_) Tcl_IncrRefCount(obj_);
}

Obj& Obj::operator=(const Obj& other) noexcept {
  // Counting up first keeps self-assignment from dropping the last reference and freeing the
  // value.
  if (other.obj_) Tcl_IncrRefCount(other.obj_);
  if (obj_) Tcl_DecrRefCount(obj_);
  obj_ = other.obj_;
  return *this;
}

Obj& Obj::operator=(Obj&& other) noexcept {
  if (this != &other) {
    if (obj_) Tcl_DecrRefCount(obj_);
    obj_ = other.obj_;
    other.obj_ = nullptr;
  }
  return *this;
}

Obj::~Obj() {
  if (obj_) Tcl_DecrRefCount(obj_);
}

std::string Obj::utf8() const {
  if (!obj_) return {};
  int length = 0;
  // The bytes belong to the Tcl object; the conversion below copies them into the returned string.
  const char* bytes = Tcl_GetStringFromObj(obj_, &length);
  return from_tcl_text(std::string_view(bytes, static_cast<size_t>(length)));
}

}  // namespace tk
