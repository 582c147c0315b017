// The real executable as the system starts it: without a display, and its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/child_process.h"
#include "e2e/screen_reader.h"
#include "e2e/wizard_road.h"

namespace corvalen::e2e {
namespace {

// Home and working folder start out empty, so anything the program writes there shows. Its output
// goes to a third folder, since the capture files would otherwise count as written by the program.
TEST(ProgramTest, WithoutADisplayExitsOneNamingWhatFailed) {
  testing::TempDir home, cwd, output;
  SpawnOptions options;
  options.argv = {CORVALEN_SETUP_PATH};
  // This is the whole environment, so DISPLAY is absent even when the tests run on a desktop.
  options.env = {"HOME=" + home.path(), "PATH=" + path_variable()};
  options.output_folder = output.path();
  options.name = "corvalen-setup";
  options.cwd = cwd.path();
  ChildProcess program(std::move(options));
  const std::optional<int> code = program.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string error = program.stderr_text();
  EXPECT_NE(error.find("display"), std::string::npos) << error;
  EXPECT_TRUE(program.stdout_text().empty());
  EXPECT_TRUE(tree(home.path()).empty());
  EXPECT_TRUE(tree(cwd.path()).empty());
}

using WindowTest = WizardRoad;

TEST_F(WindowTest, TitledFixedSizeAndCancelledByAClickWritingNothing) {
  serve();
  start_program();
  EXPECT_EQ(window_.read("wm title ."), "Corvalen Setup");
  EXPECT_EQ(window_.read("winfo width ."), "720");
  EXPECT_EQ(window_.read("winfo height ."), "480");
  // The two zeros are width and height: neither can be changed.
  EXPECT_EQ(window_.read("wm resizable ."), "0 0");

  // What a window manager would read: the title and size hints that pin the size.
  const std::vector<std::string> x_env = {"DISPLAY=" + display_.name()};
  const std::string id = window_.window_id();
  // xprop asks the X server, not Tk, so these checks cover what other programs see of the window.
  EXPECT_NE(run_tool({"xprop", "-id", id, "WM_NAME"}, x_env).find("\"Corvalen Setup\""), std::string::npos);
  const std::string hints = run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}, x_env);
  EXPECT_NE(hints.find("minimum size: 720 by 480"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 720 by 480"), std::string::npos) << hints;

  press("steps_cancel_btn");
  expect_exit_zero();
  EXPECT_TRUE(tree(home_.path()).empty());
  EXPECT_TRUE(tree(cwd_.path()).empty());
  // Starting the program and cancelling it fetches nothing; the server is up, so a request would
  // have been recorded.
  EXPECT_TRUE(server_.requests().empty());
}

// The Installation page keeps the UI thread from every event loop for about a second, yet
// another client must see its bar grow step by step. A first visit without a destination
// ends in an error box over the page, which tells where the bar lies and its colour.
TEST_F(WindowTest, InstallationBarIsSeenGrowingFromAnotherClient) {
  serve();
  start_program();
  walk_to_download("");
  next();
  window_.wait_for_box();
  const std::vector<Widget> installation = window_.page();
  ASSERT_EQ(installation.at(1).cls, "TProgressbar");
  const Widget bar = installation[1];
  std::istringstream rgb(window_.read("winfo rgb . [ttk::style lookup TProgressbar -background]"));
  unsigned red = 0, green = 0, blue = 0;
  rgb >> red >> green >> blue;
  const std::uint32_t fill = (red >> 8) << 16 | (green >> 8) << 8 | blue >> 8;
  window_.dismiss_box();
  expect_step(2);
  const std::string destination = work_.path() + "/dest";
  std::filesystem::create_directory(destination);
  choose_destination(destination);
  next();
  expect_step(3);

  // The drawn width: the pixels in the fill colour along the bar's middle row.
  ScreenReader screen(display_.name());
  std::atomic<bool> stop{false};
  std::vector<int> widths;
  std::thread sampler([&] {
    while (!stop) {
      const std::vector<std::uint32_t> row = screen.row(bar.x, bar.y + bar.height / 2, bar.width);
      widths.push_back(static_cast<int>(std::count(row.begin(), row.end(), fill)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  next();
  expect_step(5);
  stop = true;
  sampler.join();

  // From the bar's first sight to its last: growing only, through many widths.
  const auto first = std::find_if(widths.begin(), widths.end(), [](int w) { return w > 0; });
  const auto last = std::find_if(widths.rbegin(), widths.rend(), [](int w) { return w > 0; }).base();
  ASSERT_TRUE(first < last) << "the bar was never seen";
  const std::vector<int> seen(first, last);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(std::set<int>(seen.begin(), seen.end()).size(), 5u)
      << ::testing::PrintToString(seen) << " in " << widths.size() << " samples";
  press("close");
  expect_exit_zero();
}

}  // namespace
}  // namespace corvalen::e2e
