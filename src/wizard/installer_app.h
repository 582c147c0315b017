// The one application object: the wizard's window, pages and actions, and the library
// download. Made on the UI thread; every method runs there except the download worker's
// (download_files_sequence, download_file, format_time).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/https_client.h"
#include "tk/ui_thread.h"
#include "tk/variable.h"
#include "tk/widget.h"

namespace corvalen {

// A text that the UI thread writes and the download worker reads.
class SharedText {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::string value_;  // guarded by mu_
};

class InstallerApp {
 public:
  static constexpr std::string_view OUTPUT_NKI_NAME = "Corvalen Pro.nki";

  explicit InstallerApp(tk::Widget root);
  InstallerApp(const InstallerApp&) = delete;
  InstallerApp& operator=(const InstallerApp&) = delete;

  // Window frame (layout.cpp).
  void create_layout();
  void update_static_texts();
  void show_step(int index);
  void update_buttons_state();

  // Language switch (language.cpp).
  void on_lang_selected();
  void set_language(const std::string& code);

  // Navigation (navigation.cpp).
  void next_step();
  void prev_step();

  // Destination page's button (pages.cpp).
  void select_folder();

  // Library download (download/).
  void start_downloads();
  void download_files_sequence();
  void download_file(const std::string& url, const std::string& dest, double start_global,
                     int current_index, int total_files, const std::string& filename);
  std::string format_time(double s) const;

  // Called once the main loop has ended, before the process exits.
  void prepare_exit();

  tk::Widget root;
  int current_step = 0;
  SharedText install_path;
  std::vector<tk::Widget> steps_labels;
  std::optional<tk::Widget> back_btn, next_btn, cancel_btn, lang_combo;
  std::optional<tk::Widget> sidebar, content, bottom_frame;
  std::vector<std::string> steps;
  std::optional<tk::Variable> lang_var;
  std::vector<std::pair<std::string, std::string>> display_map;  // code -> name, made by create_layout

  std::optional<tk::Variable> agree_var;  // the Terms check box
  std::optional<tk::Variable> path_var;   // the Destination entry

  // The Download page's widgets, replaced at every build of the page.
  std::optional<tk::Widget> download_info, progress_frame, file_label, progress, progress_percent,
      global_label, time_label, download_btn;

  // Set from start_downloads until the worker's final Next-enabling task has run.
  std::atomic<bool> download_in_progress{false};

  // The folder of the program's shipped files.
  std::string resources;

  // ---- Download subsystem state ----
  std::unique_ptr<tk::UiThread> ui_thread;
  HttpsLimits download_limits;  // tests shorten these; the program keeps the defaults

 private:
  // The per-chunk figures of the Download page, handed to the UI thread; worker only.
  void update_chunk_figures(long long downloaded, long long total, double start_time, double start_global,
                            int current_index, int total_files);
  // Reserves a temporary file beside `dest` for the transfer in flight; refused once exiting.
  int begin_temp_file(const std::string& dest, std::string& temp_path);
  // Moves the finished temporary file over `dest`, unless the program is exiting.
  void commit_temp_file(const std::string& temp_path, const std::string& dest);
  void discard_temp_file(const std::string& temp_path);
  static double wall_clock_seconds();  // the run's figures count in wall-clock seconds

  // The run's client while the worker goes through the manifest; download_file called
  // outside a run makes one of its own. Worker only.
  HttpsClient* run_client_ = nullptr;

  std::mutex transfer_mu_;
  std::string transfer_temp_path_;  // guarded by transfer_mu_: "" when no transfer is writing
  bool exiting_ = false;            // guarded by transfer_mu_: prepare_exit has run

 private:
  void build_introduction_page();
  void build_terms_page();
  void build_destination_page();
  void build_download_page();
  void build_installation_page();
  void build_summary_page();
  std::string instrument_file_path() const;
};

}  // namespace corvalen
