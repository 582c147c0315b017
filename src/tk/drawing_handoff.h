// Hands what Tk has drawn to the windowing system's server: the X server under X11; elsewhere
// Tk's own event loop hands the drawing to the screen and this does nothing. UI thread only.
#pragma once

#include "tk/interp.h"

namespace tk {

// Writes out the drawing of `interp`'s windows, and for Drawing::drawn waits until the
// server has drawn it; does nothing once the root window is gone.
void hand_over_drawing(Tcl_Interp* interp, Interp::Drawing drawing);

}  // namespace tk
