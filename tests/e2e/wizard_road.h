// The fixture of the end-to-end roads: a display of the test's own, the HTTPS test server
// serving a generated library for the real manifest, an empty HOME, and the real
// corvalen-setup started on them and walked as a user walks it. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/child_process.h"
#include "e2e/wizard_window.h"
#include "e2e/x_display.h"
#include "support/generated_library.h"
#include "support/https_test_server.h"
#include "support/tk_driver.h"
#include "wizard/text_table.h"

namespace corvalen::e2e {

// The names in `folder` and below it, as paths relative to it, sorted; folders end in "/".
std::vector<std::string> tree(const std::filesystem::path& folder);

// What the library folder must hold once every file has arrived, in tree() form.
std::vector<std::string> complete_library_tree();

// Holds the requests of chosen entries before their answer until the test lets them go.
class RequestHold {
 public:
  // Server threads: returns once the request may be answered.
  void wait_here();
  // True once a request has reached the hold, false when the time ran out first.
  bool wait_arrived(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void release();

 private:
  std::mutex mutex_;  // guards both flags
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

class WizardRoad : public ::testing::Test {
 protected:
  WizardRoad();
  ~WizardRoad() override;

  // Starts the program with the proxy and CA of the test server, HOME and DISPLAY;
  // `prefix` runs before it (e.g. unshare), `env` replaces the environment when not empty.
  void start_program(std::vector<std::string> prefix = {}, std::vector<std::string> env = {});
  // Routes the whole library; the entries given a hold() before are answered only once it is
  // released.
  void serve();
  RequestHold& hold(std::size_t index);
  std::vector<std::string> program_environment() const;
  ChildProcess& program() { return *program_; }

  // The texts of the language the window speaks now.
  const TextMap& texts() const { return *texts_; }
  std::string text(const std::string& key) const { return texts_->text(key); }
  void switch_language(const std::string& code);
  // The total line as the window writes it for `percent`.
  std::string total_text(long long percent) const;

  Widget button(const std::string& key) { return window_.find(text(key)); }
  void press(const std::string& key) { window_.click(button(key)); }
  void next() { press("steps_next_btn"); }
  void back() { press("steps_back_btn"); }
  // Waits until the page of `step` is shown (its sidebar label highlighted).
  void expect_step(int step);

  // Introduction, Terms ticked, Destination through the chooser (passed by when
  // `destination` is empty), the Download page.
  void walk_to_download(const std::string& destination);
  void tick_terms();
  void choose_destination(const std::string& destination, const std::function<void()>& typed = {});

  // Dismisses every box of a started run until it is over; returns the boxes in order.
  // A completion box ends the wait at once; otherwise the run is over when Next is
  // enabled with the total at 100 % and no box follows for a while.
  std::vector<Box> finish_run(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The program ends with 0 within `limit`.
  void expect_exit_zero(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The download page's widgets, by their place on it.
  struct DownloadPage {
    Widget heading, status, file, bar, percent, total, time, start;
  };
  DownloadPage download_page();

  // The library folder holds exactly the manifest's files with the bytes served, and the
  // instrument file; nothing else lies in the destination, in HOME or in the working folder.
  void expect_complete_library(const std::string& destination);

  // Saves the window as PNG when CORVALEN_SCREENSHOT_DIR names a folder.
  void screenshot(const std::string& name);

  testing::TempDir home_;
  testing::TempDir work_;  // the destinations and the program's output files
  testing::TempDir cwd_;   // the program's working folder
  XDisplay display_;
  WizardWindow window_;
  std::map<std::size_t, std::unique_ptr<RequestHold>> holds_;  // before the server, which waits in them
  HttpsTestServer server_;
  std::vector<LibraryFile> library_;
  std::string proxy_url_;  // https_proxy for the program
  std::string executable_ = CORVALEN_SETUP_PATH;  // the build of the program that start_program runs
  std::unique_ptr<ChildProcess> program_;
  const TextMap* texts_;
};

}  // namespace corvalen::e2e
