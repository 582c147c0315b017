// Roads on which something goes wrong: files that fail, the program ended in the middle of
// a transfer, a destination that cannot hold the library, a disk that fills up.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "download/manifest.h"
#include "e2e/wizard_road.h"
#include "wizard/text_template.h"

namespace corvalen::e2e {
namespace {

using namespace std::chrono_literals;

// Makes the missing parent folders first, so a test can place a file in the library before the
// program has created any of it.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The tests look for a sanitizer report on standard error: the exit it forces can lose the
// race with the program's own _Exit(0). Leaks at the end are not looked for; _Exit skips
// that check anyway.
std::vector<std::string> with_asan_options(std::vector<std::string> env) {
  env.push_back("ASAN_OPTIONS=halt_on_error=1:detect_leaks=0");
  return env;
}

class FailureRoadTest : public WizardRoad {
 protected:
  // Root files lie directly in the library folder, the others in its samples subfolder.
  std::filesystem::path file_path(const std::string& destination, const LibraryFile& file) {
    const std::filesystem::path library = std::filesystem::path(destination) / LIB_NAME;
    return is_root_file(file.name) ? library / file.name : library / SAMPLES_SUBFOLDER / file.name;
  }

  // With an empty error the result serves as a prefix, for boxes whose exact reason a test does
  // not pin down.
  std::string error_message(const std::string& name, const std::string& error) {
    return fill_template(text("download_error_msg"), {{"filename", name}, {"error", error}});
  }

  // Names in the library's two file folders that no manifest entry has: leftovers.
  std::vector<std::string> strangers(const std::string& destination) {
    std::vector<std::string> found;
    for (const std::string& name : tree(std::filesystem::path(destination) / LIB_NAME)) {
      // Folders end in a slash and are passed over. The instrument file is expected too, although
      // it is not an entry of library_.
      if (name.back() == '/' || name == std::string(INSTRUMENTS_SUBFOLDER) + "/Corvalen Pro.nki") continue;
      const std::string base = std::filesystem::path(name).filename().string();
      bool known = false;
      // Only the last part of the path is compared, so a temporary file shows up here as long as
      // its name differs from every entry's.
      for (const LibraryFile& file : library_) known = known || file.name == base;
      if (!known) found.push_back(name);
    }
    return found;
  }
};

// One file is refused outright and one breaks off halfway. The run must go on past both, report
// each once, and replace an older copy only with a complete file.
TEST_F(FailureRoadTest, NotFoundAndCutOffFilesGetOneBoxEachAndKeepTheirOlderCopies) {
  const std::size_t missing = 9, cut = 3;  // a sample, and the root file on the other host
  serve();
  server_.set_route(library_[missing].target, Route::error(404, "Not Found"));
  Route cut_route = library_route(library_[cut]);
  // Without an encoding, the length announced and the point of the cut both count bytes of the
  // plain body, so the connection ends with half of the announced bytes still owed.
  cut_route.content_encoding = "";
  cut_route.framing = Framing::kContentLength;
  cut_route.cut_after = library_[cut].body.size() / 2;
  server_.set_route(library_[cut].target, cut_route);
  // Over 1000 bytes means that at least 500 are sent before the cut, so the failure comes in the
  // middle of a body and not at its start.
  ASSERT_GT(library_[cut].body.size(), 1000u);

  const std::string destination = work_.path() + "/dest";
  const std::string older = "an older copy that must survive";
  // The older copies are in place before the program starts. Writing straight to the final name
  // would destroy them, which the comparison at the end would show.
  write_file(file_path(destination, library_[missing]), older);
  write_file(file_path(destination, library_[cut]), older);

  start_program();
  walk_to_download(destination);
  window_.click(download_page().start);
  const std::vector<Box> boxes = finish_run();
  ASSERT_EQ(boxes.size(), 2u);
  for (const Box& box : boxes) {
    EXPECT_EQ(box.icon, "error");
    EXPECT_EQ(box.title, text("download_error_title"));
  }
  // Boxes come in manifest order, so entry 3, the cut one, is first and entry 9 second. The cut
  // file's reason is left open and only the prefix compared; the 404 text is compared whole.
  EXPECT_EQ(boxes[0].message.rfind(error_message(library_[cut].name, ""), 0), 0u) << boxes[0].message;
  EXPECT_EQ(boxes[1].message, error_message(library_[missing].name, "HTTP 404 Not Found"));
  const DownloadPage page = download_page();
  // The total reaches 100 although two files failed: a failed file counts as dealt with.
  EXPECT_EQ(page.total.text, total_text(100));
  EXPECT_EQ(page.status.text, text("download_ready"));

  for (std::size_t i = 0; i < library_.size(); ++i) {
    const std::string expected = i == missing || i == cut ? older : library_[i].body;
    // Comparing inside EXPECT_TRUE keeps binary bodies out of the failure output, which names the
    // file instead.
    EXPECT_TRUE(read_file(file_path(destination, library_[i])) == expected) << library_[i].name;
  }
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(strangers(destination).empty()) << strangers(destination).front();
  press("steps_cancel_btn");
  expect_exit_zero();
}

// How the program is ended in the middle of a transfer. A stalled transfer has the worker
// asleep in libcurl; a flowing one, at full speed, has it handing the window a task every few
// dozen microseconds while the program ends, which the build under AddressSanitizer watches
// for memory used after it was freed. Each row is a test of its own, so that they run side by
// side.
struct EndingCase {
  const char* name;
  bool close_control;  // WM_DELETE_WINDOW as a window manager sends it, else Cancel clicked
  bool flowing;        // the bytes arriving as fast as they can, else the transfer stalled
  int runs;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

const EndingCase kEndingCases[] = {
    {"CancelWhileStalled", false, false, 1},
    {"CloseControlWhileStalled", true, false, 1},
    {"CancelWhileBytesFlow", false, true, 3},
    {"CloseControlWhileBytesFlow", true, true, 3},
};

class EndingDuringATransferTest : public FailureRoadTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingDuringATransferTest, ExitsAtOnceLeavingNoTemporaryFile) {
  const EndingCase& c = GetParam();
  const std::size_t in_flight = 12;
  Route stall = library_route(library_[in_flight]);
  stall.content_encoding = "";
  stall.framing = Framing::kContentLength;
  stall.stall_after = library_[in_flight].body.size() / 3;
  // Long enough to be still arriving when the program is told to end.
  const std::string large = mixed_body(std::size_t{64} << 20);
  Route flow = Route::ok(large);
  flow.write_size = 16384;
#ifdef CORVALEN_SETUP_ASAN_PATH
  const std::string watched_build = CORVALEN_SETUP_ASAN_PATH;
#else
  const std::string watched_build = CORVALEN_SETUP_PATH;  // a ThreadSanitizer tree has no such build
#endif
  serve();
  const std::string older = "an older copy that must survive";
  server_.set_route(library_[in_flight].target, c.flowing ? flow : stall);
  executable_ = c.flowing ? watched_build : CORVALEN_SETUP_PATH;
  for (int run = 0; run < c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const std::string destination = work_.path() + "/dest " + std::to_string(run);
    std::filesystem::create_directory(destination);
    if (c.flowing) {
      for (const LibraryFile& file : library_) write_file(file_path(destination, file), older);
    }
    start_program({}, c.flowing ? with_asan_options(program_environment()) : std::vector<std::string>{});
    walk_to_download(destination);
    const std::size_t before = server_.requests().size();
    window_.click(download_page().start);
    ASSERT_TRUE(server_.wait_for_requests(before + in_flight + 1, 30s));
    // The transfer is under way once its bytes reach the disk.
    ASSERT_TRUE(wait_until([&] {
      for (const std::string& name : strangers(destination)) {
        std::error_code error;
        if (std::filesystem::file_size(std::filesystem::path(destination) / LIB_NAME / name, error) > 0) return true;
      }
      return false;
    }));
    EXPECT_FALSE(window_.box().has_value());

    std::chrono::steady_clock::time_point asked;
    if (c.close_control) {
      const std::string id = window_.window_id();
      asked = std::chrono::steady_clock::now();
      run_tool({CORVALEN_SEND_WM_DELETE_PATH, id}, {"DISPLAY=" + display_.name()});
    } else {
      const Widget cancel = button("steps_cancel_btn");
      asked = std::chrono::steady_clock::now();
      window_.click(cancel);
    }
    const std::optional<int> code = program().wait_for_exit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(*code, 0) << program().stderr_text();
    EXPECT_EQ(program().stderr_text().find("AddressSanitizer"), std::string::npos) << program().stderr_text();

    EXPECT_TRUE(strangers(destination).empty()) << strangers(destination).front();
    if (c.flowing) {
      EXPECT_EQ(read_file(file_path(destination, library_[in_flight])), older) << "the transfer ended first";
    }
    for (std::size_t i = 0; i < library_.size(); ++i) {
      const std::filesystem::path path = file_path(destination, library_[i]);
      if (c.flowing) {
        const std::string now = read_file(path);
        EXPECT_TRUE(now == older || now == (i == in_flight ? large : library_[i].body))
            << library_[i].name << " is neither the older copy nor the whole new one";
      } else {
        EXPECT_EQ(std::filesystem::exists(path), i < in_flight) << library_[i].name;
      }
    }
    EXPECT_TRUE(tree(home_.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndingDuringATransferTest, ::testing::ValuesIn(kEndingCases),
                         [](const ::testing::TestParamInfo<EndingCase>& row) { return std::string(row.param.name); });

TEST_F(FailureRoadTest, PlainFileInPlaceOfTheLibraryFolderFetchesNothing) {
  serve();
  const std::string destination = work_.path() + "/dest";
  write_file(std::filesystem::path(destination) / LIB_NAME, "not a folder");
  start_program();
  walk_to_download(destination);
  window_.click(download_page().start);
  // The text on stderr is the sign that the failure has been handled. Only after it does the
  // absence of requests and boxes mean anything.
  ASSERT_TRUE(wait_until([&] { return !program().stderr_text().empty(); }, 10s));
  std::this_thread::sleep_for(500ms);  // time for a request or a box, which must not come
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(window_.box().has_value());
  EXPECT_NE(program().stderr_text().find(LIB_NAME), std::string::npos) << program().stderr_text();
  DownloadPage page = download_page();
  EXPECT_FALSE(window_.enabled(page.start));
  EXPECT_FALSE(window_.enabled(button("steps_next_btn")));

  // Start and Next stay disabled on the failed page; leaving it and coming back gives a page on
  // which both work again.
  back();
  expect_step(2);
  next();
  expect_step(3);
  EXPECT_TRUE(window_.enabled(download_page().start));
  EXPECT_TRUE(window_.enabled(button("steps_next_btn")));

  // The Installation page cannot make its folder either: it stays on its step.
  const std::size_t reported = program().stderr_text().size();
  next();
  // The file on stderr already holds the first report, so only growth beyond the size noted above
  // shows a new one.
  ASSERT_TRUE(wait_until([&] { return program().stderr_text().size() > reported; }, 10s));
  expect_step(4);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{text("installing_label")});
  // The bar stands at its end even though the step failed. The value is compared as a number
  // because Tk may write it as 100 or 100.0.
  EXPECT_EQ(std::stod(window_.read(window_.page()[1].path + " cget -value")), 100.0);
  EXPECT_FALSE(window_.box().has_value());
  EXPECT_TRUE(window_.enabled(button("steps_back_btn")));
  EXPECT_FALSE(window_.enabled(button("steps_next_btn")));
  EXPECT_EQ(read_file(std::filesystem::path(destination) / LIB_NAME), "not a folder");
  // The plain file is the only thing in the destination: nothing was put beside it or in its
  // place.
  EXPECT_EQ(tree(destination), std::vector<std::string>{std::string(LIB_NAME)});
  press("steps_cancel_btn");
  expect_exit_zero();
}

// A small tmpfs, mounted for this test alone and removed with it.
class SmallDisk {
 public:
  // A refused mount is not an error here. It leaves mounted_ false, and the test skips itself. The
  // parent of `folder` must exist.
  SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
    std::filesystem::create_directory(folder_);
    const std::string options = "size=" + size + ",mode=0755";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even while a process has files open on it, when a
    // plain unmount would fail as busy.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// Which files fit is not fixed, so the test derives it: each entry must either be on the disk
// complete or have a box of its own.
TEST_F(FailureRoadTest, FullDiskGivesEachUnwritableFileItsBoxAndStaysUsable) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string destination = work_.path() + "/small disk";
  SmallDisk disk(destination, "640k");
  if (!disk.mounted()) GTEST_SKIP() << "this machine refuses to mount a tmpfs";
  serve();
  start_program();
  walk_to_download(destination);
  window_.click(download_page().start);
  const std::vector<Box> boxes = finish_run(120s);

  // `box` moves on only for a missing file, relying on boxes in manifest order. If entries 0 and 1
  // arrived and entry 2 did not, boxes[0] must name entry 2.
  std::size_t box = 0, arrived = 0;
  for (const LibraryFile& file : library_) {
    SCOPED_TRACE(file.name);
    const std::filesystem::path path = file_path(destination, file);
    if (std::filesystem::exists(path)) {
      // Nothing half-written under a manifest name.
      EXPECT_TRUE(read_file(path) == file.body);
      ++arrived;
      continue;
    }
    ASSERT_LT(box, boxes.size()) << "no box for a file that did not arrive";
    EXPECT_EQ(boxes[box].icon, "error");
    EXPECT_EQ(boxes[box].message.rfind(error_message(file.name, ""), 0), 0u) << boxes[box].message;
    ++box;
  }
  // Boxes left over after the loop belong to no missing file.
  EXPECT_EQ(box, boxes.size()) << "a box for a file that arrived";
  // Both counts must be above zero, or the disk was too small for any file or large enough for
  // them all and the test showed nothing.
  EXPECT_GT(arrived, 0u);
  EXPECT_GT(box, 0u);
  EXPECT_TRUE(strangers(destination).empty()) << strangers(destination).front();

  // Still usable: the steps answer, in another language too, and Cancel ends it.
  EXPECT_TRUE(window_.enabled(button("steps_next_btn")));
  back();
  expect_step(2);
  switch_language("en");
  expect_step(2);
  next();
  expect_step(3);
  EXPECT_TRUE(window_.enabled(download_page().start));
  press("steps_cancel_btn");
  expect_exit_zero();
}

}  // namespace
}  // namespace corvalen::e2e
