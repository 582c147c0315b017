// The Installation page, which places the instrument file, and the Summary.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "download/descriptor_copy.h"
#include "download/manifest.h"
#include "download/paths.h"
#include "download/temp_file.h"
#include "tk/dialogs.h"
#include "wizard/commands.h"
#include "wizard/installer_app.h"
#include "wizard/page_heading.h"
#include "wizard/text_table.h"
#include "wizard/text_template.h"

namespace corvalen {
namespace {

std::system_error file_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Copies `source` over `dest` through a temporary file in dest's folder, so `dest`
// is either the old file or the whole new one, never half-written. The bytes go into the
// temporary file as it was made, so the placed file has a new file's mode, not the source's.
void replace_file(const std::string& source, const std::string& dest) {
  TempFile temp = create_temp_beside(dest);
  int in = -1;
  try {
    in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw file_error("cannot open " + source);
    if (const std::error_code failure = copy_all_bytes(in, temp.fd))
      throw std::system_error(failure, "cannot copy " + source + " to " + dest);
    ::close(in);
    in = -1;
    const int fd = std::exchange(temp.fd, -1);
    if (::close(fd) != 0) throw file_error("cannot close " + dest);
    std::filesystem::rename(temp.path, dest);
  } catch (...) {
    if (in >= 0) ::close(in);
    if (temp.fd >= 0) ::close(temp.fd);
    std::error_code ignored;
    std::filesystem::remove(temp.path, ignored);
    throw;
  }
}

}  // namespace

// Joins the same parts as build_installation_page does for the copy; change both together, or the
// summary names a wrong path.
std::string InstallerApp::instrument_file_path() const {
  return join_path(install_path.get(), LIB_NAME, INSTRUMENTS_SUBFOLDER, OUTPUT_NKI_NAME);
}

void InstallerApp::build_installation_page() {
  const TextMap& t = *T.load();
  add_heading(*content, t.text("installing_label"), 11, 20);
  tk::Widget bar = tk::make_widget("ttk::progressbar", *content, {{"-mode", "determinate"}, {"-length", 300}});
  bar.pack({{"-pady", 30}});

  for (int i = 0; i < 100; ++i) {
    bar.configure("-value", i + 1);
    // Drawn before the sleep: the thread reaches no event loop until the page's work is done.
    root.interp().update_idletasks(tk::Interp::Drawing::drawn);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::string destination = install_path.get();
  if (destination.empty()) {
    const TextMap& now = *T.load();
    tk::message_box(root.interp(), tk::BoxIcon::error, now.text("invalid_file_title"),
                    now.text("warn_select_install_folder"));
    show_step(2);
    return;
  }

  const std::string instruments_folder = join_path(destination, LIB_NAME, INSTRUMENTS_SUBFOLDER);
  std::filesystem::create_directories(instruments_folder);

  const std::string source = join_path(resources, OUTPUT_NKI_NAME);
  try {
    replace_file(source, join_path(instruments_folder, OUTPUT_NKI_NAME));
  } catch (const std::exception& e) {
    const TextMap& now = *T.load();
    tk::message_box(root.interp(), tk::BoxIcon::error, now.text("download_error_title"),
                    fill_template(now.text("download_error_msg"), {{"filename", source}, {"error", std::string(e.what())}}));
    show_step(2);
    return;
  }
  show_step(5);
}

void InstallerApp::build_summary_page() {
  const TextMap& t = *T.load();
  add_heading(*content, t.text("summary_title"), 12, 30);
  const std::string path = instrument_file_path();
  // The Widget temporaries here are only handles; the label and button stay on the page after they
  // go.
  tk::make_widget("label", *content,
                  {{"-text", fill_template(t.text("summary_msg_template"), {{"path", path}})},
                   {"-bg", "white"},
                   {"-justify", "center"}})
      .pack({{"-pady", 10}});
  tk::make_widget("ttk::button", *content, {{"-text", t.text("close")}, {"-command", kQuitCommand}}).pack({{"-pady", 20}});
}

}  // namespace corvalen
