// The worker's UI tasks on the Download page: a value that a widget already holds is not
// set again, so these tests look at what a rebuilt page, with widgets of its own, gets.
#include "download/ui_tasks.h"

#include <gtest/gtest.h>

#include <string>

#include "support/download_fixture.h"
#include "support/tk_driver.h"
#include "wizard/installer_app.h"

namespace corvalen {
namespace {

using testing::run_on_worker;
using testing::TkDriver;

TEST(PageOptionTest, RebuiltPageGetsTheValueTheOldOneHeld) {
  TkDriver driver;
  InstallerApp& app = driver.start_app();
  app.show_step(3);
  static const struct {
    const char* rebuild;
    void (*run)(InstallerApp&);
  } kCases[] = {
      {"the page built again", [](InstallerApp& a) { a.show_step(3); }},
      {"a language switch", [](InstallerApp& a) { a.set_language("en"); }},
      {"Back, then Next", [](InstallerApp& a) {
         a.prev_step();
         a.next_step();
       }},
  };
  const auto write_figures = [&] {
    set_page_option(app, &InstallerApp::progress, "-value", 42LL);
    set_page_option(app, &InstallerApp::time_label, "-text", "Speed: 1.00 MB/s  |  Time left: 7s");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rebuild);
    ASSERT_EQ(run_on_worker(driver, write_figures), "");
    const std::string old_label = app.time_label->path();
    c.run(app);
    ASSERT_EQ(app.current_step, 3);
    ASSERT_NE(app.time_label->path(), old_label) << "the page was not rebuilt";
    ASSERT_NE(driver.text(*app.time_label), "Speed: 1.00 MB/s  |  Time left: 7s");

    ASSERT_EQ(run_on_worker(driver, write_figures), "");
    EXPECT_EQ(driver.option(*app.progress, "-value"), "42");
    EXPECT_EQ(driver.text(*app.time_label), "Speed: 1.00 MB/s  |  Time left: 7s");
  }
}

// Only a value the widget took counts as held: a write that failed is made again.
TEST(PageOptionTest, FailedWriteIsMadeAgain) {
  TkDriver driver;
  InstallerApp& app = driver.start_app();
  app.show_step(3);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_NE(run_on_worker(driver, [&] { set_page_option(app, &InstallerApp::progress, "-value", "many"); }), "");
  }
}

}  // namespace
}  // namespace corvalen
