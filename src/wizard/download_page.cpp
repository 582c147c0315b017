// The Download page: the run's figures and the button that starts it.
#include "wizard/commands.h"
#include "wizard/installer_app.h"
#include "wizard/page_heading.h"
#include "wizard/text_table.h"
#include "wizard/text_template.h"

namespace corvalen {

// Builds the page from top to bottom; the order of the pack calls is the order on screen. The
// widgets are assigned to members, not locals, so they can still be reached for updates after this
// returns.
void InstallerApp::build_download_page() {
  // Loaded once, so all texts of the page come from the same table.
  const TextMap& t = *T.load();
  add_heading(*content, t.text("download_title"), 12, 10);

  download_info = tk::make_widget(
      "label", *content, {{"-text", t.text("download_ready")}, {"-bg", "white"}, {"-font", tk::font("Segoe UI", 10)}});
  download_info->pack({{"-pady", 10}});

  // The frame groups the file name, bar and percentage, which are packed inside it and take one
  // place in the page's own order.
  progress_frame = tk::make_widget("frame", *content, {{"-bg", "white"}});
  progress_frame->pack({{"-pady", 5}});

  file_label = tk::make_widget("label", *progress_frame,
                               {{"-text", t.text("empty")}, {"-bg", "white"}, {"-font", tk::font("Segoe UI", 10, "bold")}});
  // A list of two gives the space above and below separately: here 0 above and 2 below.
  file_label->pack({{"-pady", tk::Obj::list({0, 2})}});

  // No -maximum is given, so Tk's default of 100 applies and -value reads as a percentage.
  progress = tk::make_widget("ttk::progressbar", *progress_frame, {{"-length", 420}, {"-mode", "determinate"}});
  progress->pack();

  progress_percent = tk::make_widget("label", *progress_frame,
                                     {{"-text", t.text("empty")}, {"-font", tk::font("Segoe UI", 9)}, {"-bg", "white"}});
  progress_percent->pack({{"-pady", tk::Obj::list({2, 0})}});

  // The template is filled with 0, so the total is readable before a download has begun.
  global_label = tk::make_widget(
      "label", *content,
      {{"-text", fill_template(t.text("progress_total_template"), {{"percent", 0LL}})},
       {"-bg", "white"},
       {"-font", tk::font("Segoe UI", 10, "bold")}});
  global_label->pack({{"-pady", tk::Obj::list({10, 5})}});

  time_label = tk::make_widget("label", *content,
                               {{"-text", t.text("empty")},
                                {"-bg", "white"},
                                {"-font", tk::font("Segoe UI", 9, "italic")},
                                {"-fg", "gray"}});
  time_label->pack({{"-pady", 5}});

  // The state is chosen when the page is built: during a download the button comes up disabled, so
  // it cannot start another. A later change of the flag does not reach the button by itself.
  download_btn = tk::make_widget("ttk::button", *content,
                                 {{"-text", t.text("start_download")},
                                  {"-command", kStartDownloadsCommand},
                                  {"-state", download_in_progress.load() ? "disabled" : "normal"}});
  download_btn->pack({{"-pady", 25}});
}

}  // namespace corvalen
