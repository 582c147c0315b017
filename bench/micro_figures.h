// The hand-off's micro-figures, measured with Google Benchmark on the real Download page
// while the UI thread runs the program's main loop. Any thread but the UI thread, whose
// tasks these are; one caller of the UiThread at a time, as for the download worker.
#pragma once

#include "wizard/installer_app.h"

namespace corvalen::bench {

// Microseconds per call: the median of single calls, the mean over Google Benchmark's timed
// loop, and the CPU the X server (an Xvfb on this machine) spent meanwhile, 0 if unknown.
struct MicroFigure {
  double median_us = 0;
  double mean_us = 0;
  double x_server_us = 0;
};

struct MicroFigures {
  MicroFigure round_trip;    // an empty UI task
  MicroFigure label_redraw;  // a new text on one label, then the pending redraws
  MicroFigure idle_redraw;   // the pending redraws when nothing is pending
  MicroFigure chunk_update;  // one chunk's page update, as download_file makes it
};

MicroFigures measure_micro_figures(InstallerApp& app);
void print_micro_figures(const MicroFigures& figures);

}  // namespace corvalen::bench
