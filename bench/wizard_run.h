// The timed side of ./dev bench, in a process of its own: the real wizard on a real Tk root
// with its Download page shown, downloading through the real worker while the UI thread runs
// the program's own main loop. Prints its figures as "name value" lines. Main (UI) thread.
#pragma once

#include <string>

namespace corvalen::bench {

struct WizardRunOptions {
  std::string dest;     // the destination folder
  bool micro = false;   // the hand-off's micro-figures first, on the same page
  bool probes = false;  // a Back press, a Next press and two language switches mid-run
};

// The whole manifest from a press on Start to the "Completed" box, which it dismisses.
// Returns the process's exit code.
int run_whole_download(const char* argv0, const WizardRunOptions& options);

// The first manifest entry alone through download_file, with the page's per-chunk updates.
int run_first_file(const char* argv0, const std::string& dest);

}  // namespace corvalen::bench
