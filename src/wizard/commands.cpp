/*
 * Links the Tcl command names to the application's methods. The callables hold references to the
 * application and its interpreter, so both must outlive any call of these commands.
 */
#include "wizard/commands.h"

#include <functional>
#include <span>

#include "wizard/installer_app.h"

namespace corvalen {
namespace {

// Words given after the command name are ignored, and the empty Obj returned sets no result.
void bind(tk::Interp& interp, const char* name, std::function<void()> action) {
  interp.create_command(name, [action = std::move(action)](std::span<const tk::Obj>) {
    action();
    return tk::Obj();
  });
}

}  // namespace

void bind_commands(InstallerApp& app) {
  tk::Interp& interp = app.root.interp();
  bind(interp, kPrevStepCommand, [&app] { app.prev_step(); });
  bind(interp, kNextStepCommand, [&app] { app.next_step(); });
  bind(interp, kQuitCommand, [&interp] { interp.quit(); });
  bind(interp, kLangSelectedCommand, [&app] { app.on_lang_selected(); });
  bind(interp, kSelectFolderCommand, [&app] { app.select_folder(); });
  bind(interp, kStartDownloadsCommand, [&app] { app.start_downloads(); });
}

}  // namespace corvalen
