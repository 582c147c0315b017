// The real executable as the system starts it: without a display, and its window.
#include <gtest/gtest.h>

#include "e2e/child_process.h"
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

}  // namespace
}  // namespace corvalen::e2e
