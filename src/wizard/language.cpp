// Switching the wizard's language while it runs.
#include <stdexcept>

#include "wizard/installer_app.h"
#include "wizard/text_table.h"

namespace corvalen {

void InstallerApp::on_lang_selected() {
  const std::string picked = lang_combo.value().call({"get"}).utf8();
  std::string code = "pt";
  for (const auto& [map_code, name] : display_map)
    if (name == picked) code = map_code;
  set_language(code);
}

void InstallerApp::set_language(const std::string& code) {
  const TextMap* texts = find_language(LANG_TEXTS, code);
  if (!texts) throw std::invalid_argument("no texts for language \"" + code + "\"");
  lang = code;
  T.store(texts);
  try {
    lang_combo.value().call({"set", display_name_for(lang)});
  } catch (...) {
    // The chooser showing the old name is no reason to stop the switch.
  }
  update_static_texts();
  show_step(current_step);
}

}  // namespace corvalen
