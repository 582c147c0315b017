#include "download/ui_tasks.h"

namespace corvalen {
namespace {

// The Tcl value is made inside the task: Tcl values belong to the UI thread.
template <typename Value>
void set_option_of_field(InstallerApp& app, PageWidget field, const char* option, const Value& value) {
  auto task = [&app, field, option, &value](tk::Interp&) {
    const std::optional<tk::Widget>& widget = app.*field;
    if (!widget || !widget->exists()) return;
    widget->configure(option, tk::Obj(value));
  };
  app.ui_thread->run(task);
}

}  // namespace

void set_page_option(InstallerApp& app, PageWidget field, const char* option, std::string_view value) {
  set_option_of_field(app, field, option, value);
}

void set_page_option(InstallerApp& app, PageWidget field, const char* option, long long value) {
  set_option_of_field(app, field, option, value);
}

void enable_next_ending_run(InstallerApp& app) {
  auto task = [&app](tk::Interp&) {
    app.download_in_progress = false;
    app.next_btn.value().configure("-state", "normal");
  };
  app.ui_thread->run(task);
}

void redraw(InstallerApp& app) {
  auto task = [](tk::Interp& interp) { interp.update_idletasks(); };
  app.ui_thread->run(task);
}

void show_message_box(InstallerApp& app, tk::BoxIcon icon, const std::string& title, const std::string& message) {
  auto task = [icon, &title, &message](tk::Interp& interp) { tk::message_box(interp, icon, title, message); };
  app.ui_thread->run(task);
}

}  // namespace corvalen
