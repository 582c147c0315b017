// One manifest entry fetched over HTTPS into its file, with the Download page's figures
// moving chunk by chunk, and the time-left text. Worker thread.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "download/content_length.h"
#include "download/figures.h"
#include "download/https_client.h"
#include "download/paths.h"
#include "download/temp_file.h"
#include "download/ui_tasks.h"
#include "wizard/installer_app.h"

namespace corvalen {
namespace {

// Must be called right after the failed system call, because it takes the reason from errno.
std::system_error file_error(const char* what, const std::string& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

// write() may accept only part of the bytes, so the loop drops what was taken and goes on: 4096
// written out of 16384 leaves 12288. A call interrupted by a signal before writing anything is
// repeated.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw file_error("cannot write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

// Closes the file on every way out; close() reports a failure of its own. Failures name
// the file the user knows, not the temporary one.
class OpenFile {
 public:
  // Takes over the descriptor: from here on this object closes it.
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void write(std::string_view bytes) { write_all(fd_, bytes, path_); }
  void close() {
    // The member is cleared before closing, so that the destructor does not close the same number
    // again after a failure, when it may already belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw file_error("cannot close", path_);
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// The qualified name reaches the free function; unqualified, the member would call itself without
// end.
std::string InstallerApp::format_time(double s) const { return corvalen::format_time(s); }

double InstallerApp::wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int InstallerApp::begin_temp_file(const std::string& dest, std::string& temp_path) {
  // The exit test, the creation and the recording of the path form one step under the lock.
  // prepare_exit therefore either comes first and stops the creation, or comes later and finds the
  // path to remove. The caller receives the open descriptor and must close it.
  std::lock_guard<std::mutex> lock(transfer_mu_);
  if (exiting_) throw std::runtime_error("the program is ending");
  TempFile temp = create_temp_beside(dest);
  temp_path = temp.path;
  transfer_temp_path_ = temp.path;
  return temp.fd;
}

void InstallerApp::commit_temp_file(const std::string& temp_path, const std::string& dest) {
  std::lock_guard<std::mutex> lock(transfer_mu_);
  // prepare_exit has removed the file already.
  if (exiting_) throw std::runtime_error("the program is ending");
  // rename() replaces the destination in one step, so a reader finds the old file or the complete
  // new one. The recorded path is cleared only on success; after a failure discard_temp_file still
  // recognises the file and removes it.
  if (::rename(temp_path.c_str(), dest.c_str()) != 0) throw file_error("cannot replace", dest);
  transfer_temp_path_.clear();
}

void InstallerApp::discard_temp_file(const std::string& temp_path) {
  std::lock_guard<std::mutex> lock(transfer_mu_);
  // Once prepare_exit has removed the file and cleared the record, the paths differ and nothing is
  // left to do.
  if (transfer_temp_path_ != temp_path) return;
  ::unlink(temp_path.c_str());
  transfer_temp_path_.clear();
}

void InstallerApp::download_file(const std::string& url, const std::string& dest, double start_global,
                                 int current_index, int total_files, const std::string& /*filename*/) {
  // Used when no run has lent a client. It is declared ahead of the response so that it outlives
  // it.
  std::optional<HttpsClient> own_client;
  HttpsClient* client = run_client_;
  if (client == nullptr) {
    client = &own_client.emplace(choose_ca_file(join_path(resources, "cacert.pem")), download_limits);
  }

  const std::unique_ptr<HttpsResponse> response = client->get(url);
  // Checked before anything is created on disk, so an error page never ends up in the destination.
  if (response->status() != 200) {
    std::string words = "HTTP " + std::to_string(response->status());
    if (!response->reason().empty()) words += " " + response->reason();
    throw HttpsError(words);
  }
  const long long total = announced_size(*response);
  long long downloaded = 0;
  const double start_time = wall_clock_seconds();

  const std::string folder = parent_path(dest);
  if (!folder.empty()) std::filesystem::create_directories(folder);

  std::string temp_path;
  const int fd = begin_temp_file(dest, temp_path);
  // Outside the try block, so the descriptor may still be open when the handler unlinks the file,
  // which POSIX allows; the destructor closes it afterwards.
  OpenFile file(fd, dest);
  try {
    // An empty chunk marks the end of the body.
    for (std::string_view chunk = response->next_chunk(); !chunk.empty(); chunk = response->next_chunk()) {
      file.write(chunk);
      downloaded += static_cast<long long>(chunk.size());
      // With no announced size there is nothing to take a percentage of, so the figures stay as
      // they were.
      if (total > 0) update_chunk_figures(downloaded, total, start_time, start_global, current_index, total_files);
    }
    // Closing comes before the rename because close() may be the first to report a failed write;
    // such a file must not replace the destination.
    file.close();
    commit_temp_file(temp_path, dest);
  } catch (...) {
    discard_temp_file(temp_path);
    throw;
  }
}

void InstallerApp::update_chunk_figures(long long downloaded, long long total, double start_time,
                                        double start_global, int current_index, int total_files) {
  // The clock is passed as a function, leaving the moment of reading it to the callee.
  show_chunk_figures(*this, {downloaded, total, start_time, start_global, current_index, total_files},
                     &wall_clock_seconds);
}

}  // namespace corvalen
