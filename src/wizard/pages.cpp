// The Introduction, Terms and Destination pages, and the folder button's action.
#include <string>

#include "tk/dialogs.h"
#include "wizard/commands.h"
#include "wizard/installer_app.h"
#include "wizard/page_heading.h"
#include "wizard/text_table.h"

namespace corvalen {

void InstallerApp::build_introduction_page() {
  const TextMap& t = *T.load();
  add_heading(*content, t.text("welcome"), 12, 60);
}

void InstallerApp::build_terms_page() {
  const TextMap& t = *T.load();
  add_heading(*content, t.text("terms_title"), 11, 10);

  tk::Widget terms = tk::make_widget(
      "text", *content, {{"-wrap", "word"}, {"-height", 10}, {"-bg", "white"}, {"-relief", "solid"}, {"-borderwidth", 1}});
  // The newline goes between lines, not after the last one, so the box has no empty line at its
  // end.
  std::string joined;
  for (const std::string& line : t.lines("terms_lines")) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  terms.call({"insert", "1.0", joined});
  // Must follow the insert: a disabled Tk text widget ignores insertions, from the program as well
  // as from the user.
  terms.configure("-state", "disabled");
  terms.pack({{"-padx", 20}, {"-pady", 10}, {"-fill", "x"}});

  agree_var.reset();
  // Starts at 0 on every build, so coming back to this page or switching language on it clears the
  // tick. The check box knows the variable by name only, so the variable is kept in a member that
  // outlives this call.
  agree_var.emplace(root.interp(), tk::Obj(0));
  tk::make_widget("ttk::checkbutton", *content, {{"-text", t.text("agree_terms")}, {"-variable", agree_var->name()}})
      .pack({{"-pady", 10}});
}

void InstallerApp::build_destination_page() {
  const TextMap& t = *T.load();
  add_heading(*content, t.text("destination_label"), 11, 10);
  path_var.reset();
  // Filled from install_path, so a folder chosen earlier shows again after the page is rebuilt.
  path_var.emplace(root.interp(), tk::Obj(install_path.get()));
  tk::make_widget("ttk::entry", *content, {{"-textvariable", path_var->name()}, {"-width", 50}}).pack({{"-pady", 5}});
  tk::make_widget("ttk::button", *content, {{"-text", t.text("choose_folder")}, {"-command", kSelectFolderCommand}})
      .pack({{"-pady", 5}});
}

void InstallerApp::select_folder() {
  const std::string chosen = tk::choose_directory(root.interp());
  // An empty result means no folder was chosen; the earlier destination stays.
  if (chosen.empty()) return;
  install_path.set(chosen);
  try {
    path_var.value().set(tk::Obj(chosen));
  } catch (...) {
    // The entry may not exist yet; the destination is what counts.
  }
}

}  // namespace corvalen
