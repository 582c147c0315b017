// The download run: Start on the UI thread, then the worker that goes through the
// manifest, and the clean-up of a transfer cut short by the end of the program.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "download/figures.h"
#include "download/manifest.h"
#include "download/paths.h"
#include "download/ui_tasks.h"
#include "tk/dialogs.h"
#include "wizard/installer_app.h"
#include "wizard/text_table.h"
#include "wizard/text_template.h"

namespace corvalen {
namespace {

// Lends the run's client to download_file for as long as the manifest is gone through.
class LentClient {
 public:
  // The slot is held by reference and emptied by the destructor, so no exception can leave
  // run_client_ pointing at a client that is gone.
  LentClient(HttpsClient*& slot, HttpsClient& client) : slot_(slot) { slot_ = &client; }
  ~LentClient() { slot_ = nullptr; }
  LentClient(const LentClient&) = delete;
  LentClient& operator=(const LentClient&) = delete;

 private:
  HttpsClient*& slot_;
};

// An exception_ptr gives no direct access to what it holds, so it is thrown again to read the
// message. The text is returned as a copy, independent of the exception's lifetime.
std::string description(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void InstallerApp::start_downloads() {
  // With no folder chosen, only a warning appears: no button changes and no run is marked as
  // begun.
  if (install_path.get().empty()) {
    const TextMap& t = *T.load();
    tk::message_box(root.interp(), tk::BoxIcon::warning, t.text("warn_title"), t.text("warn_select_install_folder"));
    return;
  }
  download_btn.value().configure("-state", "disabled");
  next_btn.value().configure("-state", "disabled");
  // Set before the thread exists; set afterwards, it could overwrite the false of a worker that
  // had already failed.
  download_in_progress = true;
  try {
    // Nobody joins the worker, so the application object must outlive it. At the program's end
    // prepare_exit deals with its temporary file.
    std::thread(&InstallerApp::download_files_sequence, this).detach();
  } catch (...) {
    download_in_progress = false;
    throw;
  }
}

// Runs on the worker thread and reaches the widgets through the ui_tasks helpers. A failed file is
// reported and the next one is tried; a failure outside a single file, such as a folder that
// cannot be created, reaches the outer handler and ends the run.
void InstallerApp::download_files_sequence() {
  bool run_over = false;
  try {
    const std::string samples_folder = join_path(install_path.get(), LIB_NAME, SAMPLES_SUBFOLDER);
    std::filesystem::create_directories(samples_folder);
    std::filesystem::create_directories(join_path(install_path.get(), LIB_NAME, INSTRUMENTS_SUBFOLDER));
    std::filesystem::create_directories(join_path(install_path.get(), LIB_NAME));

    const int total_files = static_cast<int>(DOWNLOAD_FILES.size());
    // Taken once for the whole run and given to every file, so the time-left figures rest on the
    // run's total elapsed time.
    const double start_global = wall_clock_seconds();
    HttpsClient client(choose_ca_file(join_path(resources, "cacert.pem")), download_limits);
    bool any_failed = false;

    {
      // The inner block ends the loan before `client`, declared outside it, is destroyed. While it
      // lasts, download_file uses this client instead of creating one per file.
      LentClient lent(run_client_, client);
      for (int i = 0; i < total_files; ++i) {
        const std::string& current = DOWNLOAD_FILES[i].name;
        set_page_option(*this, &InstallerApp::progress, "-value", 0LL);
        set_page_option(*this, &InstallerApp::file_label, "-text", current);
        set_page_option(*this, &InstallerApp::progress_percent, "-text",
                        fill_template(T.load()->text("progress_percent_template"), {{"percent", 0LL}}));
        // Counts only the entries before this one: the second of four starts at 25 percent, the
        // first at 0.
        set_page_option(*this, &InstallerApp::global_label, "-text",
                        fill_template(T.load()->text("progress_total_template"),
                                      {{"percent", header_total_percent(i, total_files)}}));
        redraw(*this);

        const std::string dest = is_root_file(current) ? join_path(install_path.get(), LIB_NAME, current)
                                                       : join_path(samples_folder, current);
        // Carried out of the handler so that the box is shown after the catch block has finished,
        // with the exception kept alive by the pointer.
        std::exception_ptr failure;
        try {
          download_file(DOWNLOAD_FILES[i].url, dest, start_global, i, total_files, current);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          any_failed = true;
          const TextMap& t = *T.load();
          show_message_box(*this, tk::BoxIcon::error, t.text("download_error_title"),
                           fill_template(t.text("download_error_msg"),
                                         {{"filename", current}, {"error", description(failure)}}));
        }
      }
    }

    // After failed files the status line keeps what it showed; each failure had its box.
    if (!any_failed) set_page_option(*this, &InstallerApp::download_info, "-text", T.load()->text("download_all_done"));
    set_page_option(*this, &InstallerApp::file_label, "-text", T.load()->text("empty"));
    set_page_option(*this, &InstallerApp::progress_percent, "-text", T.load()->text("empty"));
    set_page_option(*this, &InstallerApp::time_label, "-text", T.load()->text("empty"));
    // Shows 100 percent even if some files failed, since the whole manifest has been gone through.
    set_page_option(*this, &InstallerApp::global_label, "-text",
                    fill_template(T.load()->text("progress_total_template"), {{"percent", 100LL}}));
    // The run is ended before the closing box is shown, so the page does not depend on that box
    // being dismissed. run_over then records that a later failure, for instance in showing the
    // box, belongs to no active run.
    enable_next_ending_run(*this);
    run_over = true;
    if (!any_failed) {
      const TextMap& t = *T.load();
      show_message_box(*this, tk::BoxIcon::info, t.text("info_completed_title"), t.text("info_all_files_downloaded"));
    }
  } catch (...) {
    // Nothing may escape the thread's function, as that would terminate the process; the reason
    // goes to stderr instead.
    std::fprintf(stderr, "corvalen-setup: the download stopped: %s\n", description(std::current_exception()).c_str());
    std::fflush(stderr);
    // Once over, a new run may have begun: its mark is not ours to clear.
    if (!run_over) download_in_progress = false;
  }
}

void InstallerApp::prepare_exit() {
  // Shares the lock with the three temporary-file steps. Once exiting_ is set, a new file cannot
  // be begun nor a finished one committed: both throw, and the worker's discard finds the record
  // empty. If the commit won the lock first, the record is already clear and the completed file
  // stays.
  std::lock_guard<std::mutex> lock(transfer_mu_);
  exiting_ = true;
  // The worker may still have the file open; on POSIX its name goes now and its space once the
  // descriptor is closed.
  if (!transfer_temp_path_.empty()) ::unlink(transfer_temp_path_.c_str());
  transfer_temp_path_.clear();
}

}  // namespace corvalen
