/*
 * Drives the real setup program through its window and checks what it leaves on disk. The
 * constructor brings up the display, the test server and the generated library; a test then asks
 * for holds, routes the library with serve(), starts the program and walks its pages. Holds must
 * be asked for before serve(), which looks at holds_ only once. Widgets are found by their text,
 * so texts_ has to follow the language the window shows.
 */
#include "e2e/wizard_road.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "download/manifest.h"
#include "wizard/text_template.h"

namespace corvalen::e2e {

std::vector<std::string> tree(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overloads a missing folder gives the end iterator at once, and so an empty
  // list, instead of an exception. An error during the walk ends it in the same way.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string name = std::filesystem::relative(it->path(), folder).string();
    // is_directory() follows links, so the symlink test is what keeps a link to a folder listed
    // without a slash. The iterator does not descend into such a link.
    if (it->is_directory() && !it->is_symlink()) name += "/";
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> complete_library_tree() {
  std::vector<std::string> names = {std::string(INSTRUMENTS_SUBFOLDER) + "/",
                                    std::string(INSTRUMENTS_SUBFOLDER) + "/Corvalen Pro.nki",
                                    std::string(SAMPLES_SUBFOLDER) + "/"};
  for (const ManifestEntry& entry : DOWNLOAD_FILES) {
    names.push_back(is_root_file(entry.name) ? entry.name : std::string(SAMPLES_SUBFOLDER) + "/" + entry.name);
  }
  // The same order as tree(), because the two lists are compared element by element.
  std::sort(names.begin(), names.end());
  return names;
}

WizardRoad::WizardRoad()
    : display_(1024, 768),
      window_(display_),
      server_(HttpsTestServerOptions{std::filesystem::path(work_.path())}),
      library_(generated_library()),
      proxy_url_(server_.proxy_url()),
      texts_(find_language(LANG_TEXTS, "pt")) {
}

void RequestHold::wait_here() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Set before the wait, so that wait_arrived() can return while this thread is still held.
  // released_ is never reset: a request arriving after release() passes straight through.
  arrived_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_; });
}

bool RequestHold::wait_arrived(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return arrived_; });
}

void RequestHold::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

RequestHold& WizardRoad::hold(std::size_t index) {
  // operator[] makes an empty slot on first use; asking again for the same index returns the same
  // hold.
  std::unique_ptr<RequestHold>& hold = holds_[index];
  if (!hold) hold = std::make_unique<RequestHold>();
  return *hold;
}

void WizardRoad::serve() {
  // The server looks at fixed routes before its fallback, so a held entry must not get a fixed
  // route. With holds on entries 2 and 5, those two go into `held` and the others are routed
  // directly.
  std::map<std::string, std::pair<RequestHold*, Route>> held;
  for (std::size_t i = 0; i < library_.size(); ++i) {
    if (holds_.count(i) != 0) {
      held[library_[i].target] = {holds_[i].get(), library_route(library_[i])};
    } else {
      server_.set_route(library_[i].target, library_route(library_[i]));
    }
  }
  // The map is captured by value because it outlives this call; its raw pointers lead into holds_.
  // The fallback runs on a connection's own thread, so waiting there delays that one request. A
  // target that is not in the map ends as a 404.
  server_.set_fallback([held](const Request& request) -> std::optional<Route> {
    const auto it = held.find(request.target);
    if (it == held.end()) return std::nullopt;
    it->second.first->wait_here();
    return it->second.second;
  });
}

WizardRoad::~WizardRoad() {
  // The stderr text has to be read before the reset below drops the process object.
  if (program_ && program_->running()) {
    ADD_FAILURE() << "the program was still running at the end of the test; its stderr:\n" << program_->stderr_text();
  }
  program_.reset();
  // Held requests must not keep the server from stopping.
  for (auto& [index, hold] : holds_) hold->release();
}

std::vector<std::string> WizardRoad::program_environment() const {
  return {"DISPLAY=" + display_.name(), "HOME=" + home_.path(), "PATH=" + path_variable(), "LANG=C.UTF-8",
          "https_proxy=" + proxy_url_, "SSL_CERT_FILE=" + server_.ca_file().string()};
}

void WizardRoad::start_program(std::vector<std::string> prefix, std::vector<std::string> env) {
  // A prefix of {"unshare", "-n"} gives the command line unshare -n <executable>.
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(executable_);
  SpawnOptions options;
  options.argv = std::move(argv);
  // A non-empty `env` is used as it is, with nothing merged in; to change one variable, start from
  // program_environment().
  options.env = env.empty() ? program_environment() : std::move(env);
  options.output_folder = work_.path();
  options.name = "corvalen-setup";
  options.cwd = cwd_.path();
  program_ = std::make_unique<ChildProcess>(std::move(options));
  // The first page needs the window up; a program that died says why on stderr.
  try {
    window_.wait_until_shown();
  } catch (const std::exception& e) {
    // FAIL() returns from this method only; the calling test runs on unless it checks for a fatal
    // failure.
    FAIL() << e.what() << "; the program's stderr:\n" << program_->stderr_text();
  }
}

void WizardRoad::switch_language(const std::string& code) {
  window_.select_language(display_name_for(code).substr(0, 4));
  // Later calls of text() and button() search for the new language's words, so this must change
  // together with the window.
  texts_ = find_language(LANG_TEXTS, code);
}

std::string WizardRoad::total_text(long long percent) const {
  return fill_template(text("progress_total_template"), {{"percent", percent}});
}

void WizardRoad::expect_step(int step) {
  int shown = -1;
  // `shown` keeps the last value polled, so the assertion below can report which step was marked
  // instead.
  wait_until([&] { return (shown = window_.highlighted_step()) == step; }, std::chrono::seconds(10));
  ASSERT_EQ(shown, step) << "the sidebar should mark step " << step;
}

void WizardRoad::tick_terms() {
  window_.click_text(text("agree_terms"));
  // The checkbutton's -variable option names its Tcl variable, and `set` with one argument reads
  // it. Waiting for "1" makes sure the click has taken effect before the caller presses Next.
  ASSERT_TRUE(wait_until([&] { return window_.read("set [" + window_.find(text("agree_terms")).path +
                                                   " cget -variable]") == "1"; }));
}

void WizardRoad::choose_destination(const std::string& destination, const std::function<void()>& typed) {
  window_.choose_folder(button("choose_folder"), destination, typed);
}

void WizardRoad::walk_to_download(const std::string& destination) {
  expect_step(0);
  next();
  expect_step(1);
  tick_terms();
  next();
  expect_step(2);
  // An empty destination leaves the page's preset folder as it is.
  if (!destination.empty()) choose_destination(destination);
  next();
  expect_step(3);
}

std::vector<Box> WizardRoad::finish_run(std::chrono::milliseconds timeout) {
  std::vector<Box> boxes;
  const std::string done_total = total_text(100);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool was_over = false;
  auto over_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<Box> shown = window_.box()) {
      boxes.push_back(*shown);
      // The completion box is returned but left on the screen; the caller has to dismiss it.
      if (shown->title == text("info_completed_title")) return boxes;
      window_.dismiss_box();
      // A box restarts the quiet period, since the run may go on after it.
      was_over = false;
      continue;
    }
    bool over = false;
    try {
      const DownloadPage page = download_page();
      over = page.total.text == done_total && window_.enabled(button("steps_next_btn"));
    } catch (const std::exception&) {
      over = false;  // the page is being rebuilt, or a box came up meanwhile
    }
    // The clock starts only when the state turns to over. If that is first seen at 10.0 s, the
    // method returns at the first poll after 11.5 s; a box at 11.0 s makes it count the 1500 ms
    // afresh.
    if (over && !was_over) over_since = std::chrono::steady_clock::now();
    was_over = over;
    if (over && std::chrono::steady_clock::now() - over_since > std::chrono::milliseconds(1500)) return boxes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the run did not end in time";
  return boxes;
}

void WizardRoad::expect_exit_zero(std::chrono::milliseconds limit) {
  const std::optional<int> code = program_->wait_for_exit(limit);
  ASSERT_TRUE(code.has_value()) << "the program did not end within " << limit.count() << " ms";
  EXPECT_EQ(*code, 0) << program_->stderr_text();
}

WizardRoad::DownloadPage WizardRoad::download_page() {
  const std::vector<Widget> w = window_.page();
  // The count is tested first, so the indexes are valid; a progress bar in fifth place and a
  // button in ninth identify the page. Callers that poll must expect the exception.
  if (w.size() != 9 || w[4].cls != "TProgressbar" || w[8].cls != "TButton") {
    throw std::runtime_error("the Download page is not shown");
  }
  // The order is that of DownloadPage's fields; w[2] has no field and is passed over.
  return {w[0], w[1], w[3], w[4], w[5], w[6], w[7], w[8]};
}

void WizardRoad::expect_complete_library(const std::string& destination) {
  std::vector<std::string> expected = {std::string(LIB_NAME) + "/"};
  for (const std::string& name : complete_library_tree()) expected.push_back(std::string(LIB_NAME) + "/" + name);
  std::sort(expected.begin(), expected.end());
  // The whole listing is compared, so a leftover partial file or a stray folder fails the test
  // just as a missing file does.
  EXPECT_EQ(tree(destination), expected);
  const std::filesystem::path library = std::filesystem::path(destination) / LIB_NAME;
  for (const LibraryFile& file : library_) {
    const std::filesystem::path path =
        is_root_file(file.name) ? library / file.name : library / SAMPLES_SUBFOLDER / file.name;
    // EXPECT_TRUE on the comparison keeps whole file bodies out of the failure message.
    EXPECT_TRUE(read_file(path) == file.body) << file.name << " differs from what the server sent";
  }
  EXPECT_EQ(read_file(library / INSTRUMENTS_SUBFOLDER / "Corvalen Pro.nki"),
            read_file(std::filesystem::path(CORVALEN_RESOURCES_DIR) / "Corvalen Pro.nki"));
  EXPECT_TRUE(tree(home_.path()).empty());
  EXPECT_TRUE(tree(cwd_.path()).empty());
}

void WizardRoad::screenshot(const std::string& name) {
  const char* folder = std::getenv("CORVALEN_SCREENSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return;
  window_.screenshot(std::filesystem::path(folder) / (name + ".png"));
}

}  // namespace corvalen::e2e
