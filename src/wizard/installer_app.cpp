/*
 * Builds the main window: command bindings, frame and sidebar, then the first page. The frame
 * reads its texts through T, so init_language must have run before construction.
 */
#include "wizard/installer_app.h"

#include "resource_dir.h"
#include "wizard/commands.h"

namespace corvalen {

InstallerApp::InstallerApp(tk::Widget root_window)
    : root(std::move(root_window)),
      resources(resource_dir()),
      ui_thread(std::make_unique<tk::UiThread>(root.interp())) {
  tk::Interp& interp = root.interp();
  interp.eval({"wm", "geometry", root.name(), "720x480"});
  interp.eval({"wm", "resizable", root.name(), 0, 0});
  bind_commands(*this);
  create_layout();
  show_step(0);
}

}  // namespace corvalen
