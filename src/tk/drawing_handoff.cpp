#include "tk/drawing_handoff.h"

#if defined(CORVALEN_X11)
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>
#endif

namespace tk {

#if defined(CORVALEN_X11)

// The redraws only fill Xlib's buffer; nothing reaches the screen until it is written out,
// which the event loop does only when it next waits for events.
void hand_over_drawing(Tcl_Interp* interp, Interp::Drawing drawing) {
  if (Tk_GetNumMainWindows() == 0) return;
  const Tk_Window main_window = Tk_MainWindow(interp);
  if (main_window == nullptr) return;
  if (drawing == Interp::Drawing::drawn) {
    XSync(Tk_Display(main_window), False);
  } else {
    XFlush(Tk_Display(main_window));
  }
}

#else

void hand_over_drawing(Tcl_Interp*, Interp::Drawing) {}

#endif

}  // namespace tk
