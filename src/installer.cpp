// Corvalen Setup: builds the texts and the window, then runs the wizard until the
// user ends it.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tk/interp.h"
#include "tk/widget.h"
#include "wizard/installer_app.h"
#include "wizard/text_table.h"

namespace {

// A download worker may still be running or waiting: the process ends here, without
// running a destructor under its feet.
[[noreturn]] void end_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  try {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
    corvalen::init_language();
    tk::Interp interp(argv[0]);
    tk::Widget root = tk::root_window(interp);
    tk::set_title(root, corvalen::T.load()->text_or("app_title", "Installer"));
    corvalen::InstallerApp app(root);
    app.ui_thread->run_main_loop();
    app.prepare_exit();
    // From inside the block, so that the worker's `app`, `root` and `interp` are never destroyed.
    end_process();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvalen-setup: start-up failed: %s\n", e.what());
    return 1;
  }
}
