// The download worker's operations on the window. Each is carried out on the UI thread
// while the worker waits, and a failure there is thrown here. Worker thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tk/dialogs.h"
#include "tk/widget.h"
#include "wizard/installer_app.h"

namespace corvalen {

// A field of InstallerApp holding one of the Download page's widgets.
using PageWidget = std::optional<tk::Widget> InstallerApp::*;

// Sets one option of the widget that `field` holds when the task runs, so a rebuilt page
// gets it. While the page is not shown its widgets are gone and the update is skipped; a
// widget that holds the value already, as these tasks last set it, is left alone.
// `option` is a literal: it is kept.
void set_page_option(InstallerApp& app, PageWidget field, const char* option, std::string_view value);
void set_page_option(InstallerApp& app, PageWidget field, const char* option, long long value);

// Enables Next and, in the same task, ends the run in progress, so that no page built
// afterwards shows Next disabled.
void enable_next_ending_run(InstallerApp& app);

// The window's pending redraws and geometry changes; no user input is handled.
void redraw(InstallerApp& app);

// One chunk's inputs to the Download page's figures.
struct ChunkProgress {
  long long downloaded;  // bytes of the file so far, this chunk included
  long long total;       // the announced size, above 0
  double start_time;     // wall-clock seconds when the file began
  double start_global;   // wall-clock seconds when the run began
  int current_index;
  int total_files;
};

// The per-chunk update: the bar and the percent line, two clock readings, the time and
// total lines once the run has made progress, then the pending redraws. `wall_clock` gives
// the wall clock in seconds.
void show_chunk_figures(InstallerApp& app, const ChunkProgress& chunk, double (*wall_clock)());

// A modal box; returns when the user has dismissed it.
void show_message_box(InstallerApp& app, tk::BoxIcon icon, const std::string& title, const std::string& message);

}  // namespace corvalen
