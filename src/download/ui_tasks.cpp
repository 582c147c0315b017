#include "download/ui_tasks.h"

#include <cstring>
#include <memory>
#include <vector>

#include "download/figures.h"
#include "wizard/text_table.h"
#include "wizard/text_template.h"

namespace corvalen {
namespace {

// What these tasks last set on one option of the widget that a field names, with the
// words of that call. A widget that already holds the value is left alone, which spares
// it a relayout and a redraw; that holds because the page's widgets are written nowhere
// else once built. Keyed on the widget's path, which no later widget takes again, so a
// rebuilt page's widgets are always written. UI thread only, like the Tcl values in it.
struct LastSet {
  LastSet(PageWidget field, const char* option) : field(field), option(option), configure(option) {}

  bool holds(std::string_view value) const { return text == value; }
  bool holds(long long value) const { return number == value; }
  void remember(std::string_view value) { text.assign(value); }
  void remember(long long value) { number = value; }

  PageWidget field;
  const char* option;
  tk::PreparedConfigure configure;
  std::string widget;  // the path of the widget the value below is on; "" when none is known
  std::string text;
  long long number = 0;
};

LastSet& last_set(PageWidget field, const char* option) {
  // Never freed: its Tcl values must not outlive the toolkit at the end of the process.
  thread_local auto* table = new std::vector<std::unique_ptr<LastSet>>;
  for (const std::unique_ptr<LastSet>& entry : *table) {
    if (entry->field == field && std::strcmp(entry->option, option) == 0) return *entry;
  }
  table->push_back(std::make_unique<LastSet>(field, option));
  return *table->back();
}

// The Tcl value is made inside the task: Tcl values belong to the UI thread.
template <typename Value>
void set_option_of_field(InstallerApp& app, PageWidget field, const char* option, const Value& value) {
  auto task = [&app, field, option, &value](tk::Interp&) {
    const std::optional<tk::Widget>& widget = app.*field;
    if (!widget || !widget->exists()) return;
    LastSet& last = last_set(field, option);
    if (last.widget == widget->path() && last.holds(value)) return;
    last.widget.clear();
    last.configure(*widget, tk::Obj(value));
    last.remember(value);
    last.widget = widget->path();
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

void show_chunk_figures(InstallerApp& app, const ChunkProgress& chunk, double (*wall_clock)()) {
  // Kept from chunk to chunk, so that the lines are filled without allocating.
  thread_local std::string percent_line, time_line, total_line;

  const long long percent = file_percent(chunk.downloaded, chunk.total);
  set_page_option(app, &InstallerApp::progress, "-value", percent);
  fill_template_into(percent_line, T.load()->text("progress_percent_template"), {{"percent", percent}});
  set_page_option(app, &InstallerApp::progress_percent, "-text", percent_line);

  const double elapsed = wall_clock() - chunk.start_time;
  const double elapsed_global = wall_clock() - chunk.start_global;
  const ChunkFigures figures =
      chunk_figures(chunk.downloaded, chunk.total, elapsed, elapsed_global, chunk.current_index, chunk.total_files);
  if (figures.writes_lines) {
    fill_template_into(time_line, T.load()->text("time_label_template"),
                       {{"speed", figures.speed}, {"time", app.format_time(figures.remaining)}});
    set_page_option(app, &InstallerApp::time_label, "-text", time_line);
    fill_template_into(total_line, T.load()->text("progress_total_template"), {{"percent", figures.total_percent}});
    set_page_option(app, &InstallerApp::global_label, "-text", total_line);
  }
  redraw(app);
}

void show_message_box(InstallerApp& app, tk::BoxIcon icon, const std::string& title, const std::string& message) {
  auto task = [icon, &title, &message](tk::Interp& interp) { tk::message_box(interp, icon, title, message); };
  app.ui_thread->run(task);
}

}  // namespace corvalen
