// The fixed window frame and the one way a step is shown in it.
#include <array>
#include <stdexcept>
#include <string>

#include "wizard/commands.h"
#include "wizard/installer_app.h"
#include "wizard/text_table.h"

namespace corvalen {
namespace {

// Position is meaning here: entry i is the title of step i, and show_step's switch uses the same
// numbers. A title moved or added here needs the same change in that switch and in the step
// numbers tested by next_step and update_buttons_state.
constexpr std::array<const char*, 6> kStepTitleKeys = {
    "steps_introducao", "steps_condicoes", "steps_destino",
    "steps_download",   "steps_instalacao", "steps_resumo"};

constexpr const char* kSidebarBg = "#e6e6e6";
constexpr const char* kSidebarFg = "#333";
constexpr const char* kHighlightBg = "#c9daf8";
constexpr const char* kHighlightFg = "black";

}  // namespace

// Builds the parts that stay for the whole run; show_step later swaps only what is inside
// `content`. T is dereferenced at once, so a language must already be chosen.
void InstallerApp::create_layout() {
  const TextMap& t = *T.load();

  sidebar = tk::make_widget("frame", root, {{"-width", 180}, {"-bg", kSidebarBg}});
  sidebar->pack({{"-side", "left"}, {"-fill", "y"}});

  // `steps` and `steps_labels` are filled in parallel: next_step takes the last step from the
  // first, show_step checks its index against the second. They must stay equally long.
  steps.clear();
  for (const char* key : kStepTitleKeys) steps.push_back(t.text(key));
  steps_labels.clear();
  for (const std::string& title : steps) {
    tk::Widget label = tk::make_widget("label", *sidebar,
                                       {{"-text", title},
                                        {"-anchor", "w"},
                                        {"-padx", 10},
                                        {"-pady", 5},
                                        {"-bg", kSidebarBg},
                                        {"-fg", kSidebarFg},
                                        {"-font", tk::font("Segoe UI", 10)}});
    label.pack({{"-fill", "x"}});
    steps_labels.push_back(label);
  }

  content = tk::make_widget("frame", root, {{"-bg", "white"}});
  content->pack({{"-side", "right"}, {"-expand", 1}, {"-fill", "both"}});

  // Placed over the window instead of packed, and made after `content` so that it stacks above it.
  // Pages are children of `content`, so they stay below the buttons. In the 720x480 window the
  // bottom centre lands near x 415, y 446.
  bottom_frame = tk::make_widget("frame", root, {{"-bg", "#f0f0f0"}});
  bottom_frame->place({{"-relx", 0.577}, {"-rely", 0.93}, {"-anchor", "s"}});

  back_btn = tk::make_widget("ttk::button", *bottom_frame,
                             {{"-text", t.text_or("steps_back_btn", "Voltar")}, {"-command", kPrevStepCommand}});
  back_btn->grid({{"-row", 0}, {"-column", 0}, {"-padx", 10}});
  next_btn = tk::make_widget("ttk::button", *bottom_frame,
                             {{"-text", t.text_or("steps_next_btn", "Avançar")}, {"-command", kNextStepCommand}});
  next_btn->grid({{"-row", 0}, {"-column", 1}, {"-padx", 10}});
  cancel_btn = tk::make_widget("ttk::button", *bottom_frame,
                               {{"-text", t.text_or("steps_cancel_btn", "Cancelar")}, {"-command", kQuitCommand}});
  cancel_btn->grid({{"-row", 0}, {"-column", 2}, {"-padx", 10}});

  lang_var.reset();
  // The variable starts with the code, such as "pt", but it is tied to the box's text, so the
  // "set" call below replaces that with the display name.
  lang_var.emplace(root.interp(), tk::Obj(lang));
  lang_combo = tk::make_widget("ttk::combobox", root,
                               {{"-width", 13}, {"-state", "readonly"}, {"-textvariable", lang_var->name()}});
  display_map = make_display_map();
  std::vector<tk::Obj> names;
  // Fixes the order of the list as pt, en, es whatever the order of display_map. A code missing
  // there leaves fewer than three names, and at() below then throws std::out_of_range.
  for (const char* code : {"pt", "en", "es"}) {
    for (const auto& [map_code, name] : display_map)
      if (map_code == code) names.emplace_back(name);
  }
  lang_combo->configure("-values", tk::Obj::list({names.at(0), names.at(1), names.at(2)}));
  lang_combo->place({{"-relx", 0.98}, {"-rely", 0.01}, {"-anchor", "ne"}});
  lang_combo->call({"set", display_name_for(lang)});
  root.interp().eval({"bind", lang_combo->name(), "<<ComboboxSelected>>", kLangSelectedCommand});

  // Needed on the first build too: the window title is set there and not above.
  update_static_texts();
}

// Rewrites the frame's texts in the current language without rebuilding widgets. The open page is
// not touched, which is why set_language calls show_step afterwards. T is loaded once, so the
// texts of one pass come from one map.
void InstallerApp::update_static_texts() {
  const TextMap& t = *T.load();
  tk::set_title(root, t.text_or("app_title", "Installer"));
  for (size_t i = 0; i < steps_labels.size() && i < kStepTitleKeys.size(); ++i) {
    const tk::Widget& label = steps_labels[i];
    const char* key = kStepTitleKeys[i];
    // A key the language lacks leaves the label with the text it already shows.
    label.configure("-text", t.contains(key) ? tk::Obj(t.text(key)) : label.cget("-text"));
  }
  back_btn.value().configure("-text", t.text_or("steps_back_btn", "Back"));
  next_btn.value().configure("-text", t.text_or("steps_next_btn", "Next"));
  cancel_btn.value().configure("-text", t.text_or("steps_cancel_btn", "Cancel"));
}

// Shows one step by rebuilding its page from nothing, also when it is the step already open.
// Whatever must outlive a page has to be kept in the object, as install_path is, because the
// widgets are destroyed.
void InstallerApp::show_step(int index) {
  for (const tk::Widget& label : steps_labels) label.configure({{"-bg", kSidebarBg}, {"-fg", kSidebarFg}});
  // Checked before the old page is destroyed and before current_step changes. With six labels, 0
  // to 5 pass and 6 throws.
  if (index < 0 || static_cast<size_t>(index) >= steps_labels.size())
    throw std::out_of_range("there is no step " + std::to_string(index));
  steps_labels[index].configure({{"-bg", kHighlightBg}, {"-fg", kHighlightFg}});

  for (const tk::Widget& child : content.value().children()) child.destroy();
  // Must precede update_buttons_state, which decides from current_step and not from `index`.
  current_step = index;
  update_buttons_state();

  switch (index) {
    case 0: build_introduction_page(); break;
    case 1: build_terms_page(); break;
    case 2: build_destination_page(); break;
    case 3: build_download_page(); break;
    case 4: build_installation_page(); break;
    case 5: build_summary_page(); break;
  }
}

// Back is off only on step 0. Next is off on steps 4 and 5, and on step 3 while a download runs;
// on step 3 with no download it is on. The flag is atomic, and a change in it shows on the button
// only when this method runs again.
void InstallerApp::update_buttons_state() {
  try {
    // value() throws when the button has not been made, so without a Back button Next is not
    // updated either.
    back_btn.value().configure("-state", current_step > 0 ? "normal" : "disabled");
    bool next_disabled = current_step == 4 || current_step == 5 || (current_step == 3 && download_in_progress.load());
    next_btn.value().configure("-state", next_disabled ? "disabled" : "normal");
  } catch (...) {
    // A button that is missing or refuses its state leaves the rest as it is.
  }
}

}  // namespace corvalen
