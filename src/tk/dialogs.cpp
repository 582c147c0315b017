/*
 * Both dialogs are single Tcl commands run through eval, with each text passed as its own word, so
 * spaces and brackets in it need no quoting.
 */
#include "tk/dialogs.h"

namespace tk {

void message_box(Interp& interp, BoxIcon icon, const std::string& title, const std::string& message) {
  const char* icon_name = icon == BoxIcon::warning ? "warning" : icon == BoxIcon::error ? "error" : "info";
  interp.eval({"tk_messageBox", "-icon", icon_name, "-type", "ok", "-title", title, "-message", message});
}

std::string choose_directory(Interp& interp) { return interp.eval({"tk_chooseDirectory"}).utf8(); }

}  // namespace tk
