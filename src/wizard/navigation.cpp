// Where Next and Back lead.
#include "tk/dialogs.h"
#include "wizard/installer_app.h"
#include "wizard/text_table.h"

namespace corvalen {

// Leaving step 1 needs the terms box ticked; a box that was never built counts as not ticked.
void InstallerApp::next_step() {
  if (current_step == 1) {
    const bool agreed = agree_var ? agree_var->get_bool() : false;
    if (!agreed) {
      const TextMap& t = *T.load();
      tk::message_box(root.interp(), tk::BoxIcon::warning, t.text("warn_title"), t.text("warn_must_accept_terms"));
      return;
    }
  }
  // With six steps the last index is 5, so Next does nothing there.
  if (current_step < static_cast<int>(steps.size()) - 1) show_step(current_step + 1);
}

void InstallerApp::prev_step() {
  if (current_step > 0) show_step(current_step - 1);
}

}  // namespace corvalen
