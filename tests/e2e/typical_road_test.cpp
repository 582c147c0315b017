// The typical run from Introduction to Close, in Portuguese and then switching languages on
// the way, with every file checked on disk. With CORVALEN_SCREENSHOT_DIR set, the
// Portuguese road also saves the window at every step.
#include <gtest/gtest.h>

#include <set>

#include "download/manifest.h"
#include "e2e/wizard_road.h"
#include "support/throttled_relay.h"
#include "wizard/text_template.h"

namespace corvalen::e2e {
namespace {

// The percentage on the total line when the file at `index` begins: the files before it over the
// manifest's size, cut off rather than rounded. With 51 entries, index 20 gives 39.2 and so 39,
// and index 30 gives 58.8 and so 58.
long long header_percent(std::size_t index) {
  return static_cast<long long>(static_cast<double>(index) / static_cast<double>(DOWNLOAD_FILES.size()) * 100.0);
}

// The road fixture with checks of its own. An ASSERT in a helper ends that helper alone, so after
// a wrong request count the test still walks on.
class TypicalRoadTest : public WizardRoad {
 protected:
  // The 51 requests came in manifest order, each to its entry's host.
  void expect_manifest_requests() {
    const std::vector<Request> requests = server_.requests();
    // Compared first because the loop indexes both lists with the same i. The exact count also
    // rules out a file that was requested twice.
    ASSERT_EQ(requests.size(), library_.size());
    for (std::size_t i = 0; i < library_.size(); ++i) {
      EXPECT_EQ(requests[i].target, library_[i].target) << "request " << i;
      EXPECT_EQ(requests[i].host, library_[i].host) << "request " << i;
      EXPECT_EQ(requests[i].method, "GET");
    }
  }

  // Built from the language set at the time of the call, so it has to be called after any
  // switch_language.
  std::string summary_text(const std::string& destination) {
    return fill_template(text("summary_msg_template"),
                         {{"path", destination + "/Corvalen Pro/Instruments/Corvalen Pro.nki"}});
  }

  // Asks the entry widget itself for its content.
  std::string field(const std::string& path) { return window_.read(path + " get"); }
};

TEST_F(TypicalRoadTest, IntroductionToCloseInstallsTheWholeLibrary) {
  std::set<std::string> encodings;
  for (const LibraryFile& file : library_) encodings.insert(file.encoding);
  // The run covers decoding only as far as the library uses it, so a library lacking one of the
  // encodings (the empty string is a plain file) stops the test here.
  ASSERT_EQ(encodings, (std::set<std::string>{"", "gzip", "deflate", "zstd"}));

  // The largest plain file is held before its answer and then let through only part-way,
  // so that the page can be seen in the middle of a transfer.
  const std::size_t watched = largest_plain_file(library_);
  // Taken before serve(), which looks once at the holds that exist and routes the other entries
  // directly.
  RequestHold& watched_hold = hold(watched);
  serve();
  ThrottledRelay relay(server_.proxy_port());
  // Has to be set before start_program(), which copies proxy_url_ into the program's environment;
  // later changes would not reach it.
  proxy_url_ = "http://127.0.0.1:" + std::to_string(relay.port());
  // The space in the name takes a path with blanks through the chooser, the download and the
  // summary. A folder below work_ keeps the program's output files out of the final comparison.
  const std::string destination = work_.path() + "/Sample Libraries";
  std::filesystem::create_directory(destination);

  start_program();
  expect_step(0);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{text("welcome")});
  EXPECT_EQ(window_.sidebar_texts(),
            (std::vector<std::string>{text("steps_introducao"), text("steps_condicoes"), text("steps_destino"),
                                      text("steps_download"), text("steps_instalacao"), text("steps_resumo")}));
  EXPECT_FALSE(window_.enabled(button("steps_back_btn")));
  screenshot("01-introduction");

  next();
  expect_step(1);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{text("terms_title")});
  // Next without the tick has to be refused with a box, and the page has to stay on step 1
  // afterwards.
  next();
  const Box refusal = window_.wait_for_box();
  EXPECT_EQ(refusal.icon, "warning");
  EXPECT_EQ(refusal.title, text("warn_title"));
  EXPECT_EQ(refusal.message, text("warn_must_accept_terms"));
  screenshot("02-terms-refused");
  window_.dismiss_box();
  expect_step(1);
  tick_terms();
  screenshot("03-terms-accepted");
  next();

  expect_step(2);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{text("destination_label")});
  // The entry is taken by its place, second on the page after the label; its path stays in use for
  // the reads before and after the choice.
  const std::string entry = window_.page()[1].path;
  EXPECT_EQ(field(entry), "");
  // The callback runs once the path is typed and before OK is clicked, the moment when the picture
  // shows both the chooser and the path.
  choose_destination(destination, [&] { screenshot("04-destination-chooser"); });
  EXPECT_EQ(field(entry), destination);
  screenshot("05-destination");
  next();

  expect_step(3);
  DownloadPage page = download_page();
  EXPECT_EQ(page.heading.text, text("download_title"));
  EXPECT_EQ(page.status.text, text("download_ready"));
  EXPECT_EQ(page.file.text, "");
  EXPECT_EQ(page.percent.text, "");
  EXPECT_EQ(page.total.text, total_text(0));
  EXPECT_EQ(page.time.text, "");
  EXPECT_TRUE(window_.enabled(page.start));
  EXPECT_TRUE(window_.enabled(button("steps_next_btn")));
  screenshot("06-download");

  window_.click(page.start);
  ASSERT_TRUE(watched_hold.wait_arrived());
  // The request reaching the server and the page naming the file are separate events, so the page
  // is polled. No byte of the body has been sent yet, and the total counts the files before this
  // one.
  const auto header_shown = [&] {
    const DownloadPage p = download_page();
    return p.file.text == library_[watched].name && p.total.text == total_text(header_percent(watched));
  };
  EXPECT_TRUE(wait_until(header_shown));
  page = download_page();
  EXPECT_FALSE(window_.enabled(page.start));
  EXPECT_FALSE(window_.enabled(button("steps_next_btn")));
  // Set while the answer is still held; after the release the whole file could pass before the
  // limit applied. A body of 1000 bytes gives a budget of 400.
  relay.set_budget(library_[watched].body.size() * 2 / 5);
  watched_hold.release();
  ASSERT_TRUE(relay.wait_until_holding(std::chrono::seconds(20)));
  std::string value;
  // True once two readings in a row agree and are not 0. Readings of 12, 39, 39 settle on the
  // third; the first can't settle, as `value` starts empty. `value` keeps the settled reading for
  // the checks below.
  const auto bar_settled = [&] {
    const std::string now = window_.read(download_page().bar.path + " cget -value");
    const bool settled = now == value && now != "0";
    value = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return settled;
  };
  ASSERT_TRUE(wait_until(bar_settled));
  page = download_page();
  const int percent = std::stoi(value);
  // A range instead of a fixed number, because the exact point at which the transfer stops is not
  // pinned down; the label has to agree with the bar, though.
  EXPECT_GT(percent, 0);
  EXPECT_LT(percent, 100);
  EXPECT_EQ(page.file.text, library_[watched].name);
  EXPECT_EQ(page.percent.text, std::to_string(percent) + "%");
  const std::string time_template = text("time_label_template");
  // The times themselves can't be foreseen, so just the fixed words before the template's first
  // placeholder are compared.
  EXPECT_EQ(page.time.text.substr(0, time_template.find('{')), time_template.substr(0, time_template.find('{')))
      << page.time.text;
  // A starts-with test: the line for 0 is cut at its first 0, which in English would leave "Total
  // progress: ", and rfind from position 0 matches at the very start or not at all.
  EXPECT_EQ(page.total.text.rfind(total_text(0).substr(0, total_text(0).find('0')), 0), 0u) << page.total.text;
  screenshot("07-download-running");
  // Lifts the limit; with it in place the watched file could not finish and finish_run would run
  // into its timeout.
  relay.set_budget(std::nullopt);

  // Returns with the completion box still open, which is why the picture can show it and the test
  // dismisses it itself.
  const std::vector<Box> boxes = finish_run();
  ASSERT_EQ(boxes.size(), 1u) << boxes.front().message;
  EXPECT_EQ(boxes[0].icon, "information");
  EXPECT_EQ(boxes[0].title, text("info_completed_title"));
  EXPECT_EQ(boxes[0].message, text("info_all_files_downloaded"));
  screenshot("08-download-completed");
  window_.dismiss_box();
  page = download_page();
  EXPECT_EQ(page.status.text, text("download_all_done"));
  EXPECT_EQ(page.file.text, "");
  EXPECT_EQ(page.percent.text, "");
  EXPECT_EQ(page.time.text, "");
  EXPECT_EQ(page.total.text, total_text(100));
  // A finished run leaves Start disabled, while Next opens again.
  EXPECT_FALSE(window_.enabled(page.start));
  EXPECT_TRUE(window_.enabled(button("steps_next_btn")));
  expect_manifest_requests();

  next();
  // The page works for about a second without taking input; the picture is taken half-way.
  if (std::getenv("CORVALEN_SCREENSHOT_DIR") != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    screenshot("09-installation");
  }
  // The installation page moves on by itself, so the test waits straight for the summary, step 5,
  // and not for step 4.
  expect_step(5);
  EXPECT_EQ(window_.page_texts(), (std::vector<std::string>{text("summary_title"), summary_text(destination)}));
  EXPECT_FALSE(window_.enabled(button("steps_next_btn")));
  screenshot("10-summary");
  press("close");
  // The disk is compared after the program has ended, when it can't write anything more.
  expect_exit_zero();
  expect_complete_library(destination);
}

TEST_F(TypicalRoadTest, EnglishOnTermsAndSpanishDuringTheRun) {
  // The two holds freeze the run at known places, where the total has to read 39 % and 58 % of 51
  // files.
  const std::size_t first_held = 20, second_held = 30;
  RequestHold& first = hold(first_held);
  RequestHold& second = hold(second_held);
  serve();
  const std::string destination = work_.path() + "/Libraries";
  std::filesystem::create_directory(destination);
  start_program();

  expect_step(0);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{text("welcome")});
  next();
  expect_step(1);
  switch_language("en");
  expect_step(1);
  // Spelled out instead of fetched with text(), so that the wording in the table is checked too
  // and not just its use.
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{"Terms of Use"});
  EXPECT_EQ(window_.sidebar_texts(), (std::vector<std::string>{"Introduction", "Terms", "Destination", "Download",
                                                               "Installation", "Summary"}));
  window_.find("I agree to the terms of use");
  window_.find("Back");
  window_.find("Cancel");
  next();
  Box box = window_.wait_for_box();
  EXPECT_EQ(box.title, "Warning");
  EXPECT_EQ(box.message, text("warn_must_accept_terms"));
  window_.dismiss_box();
  tick_terms();
  next();

  expect_step(2);
  EXPECT_EQ(window_.page_texts(), std::vector<std::string>{"Installation destination:"});
  // Next works here with no folder chosen; the refusal comes from Start on the Download page.
  next();
  expect_step(3);
  DownloadPage page = download_page();
  EXPECT_EQ(page.heading.text, "Downloading library files");
  EXPECT_EQ(page.status.text, "Ready to start the download.");
  EXPECT_EQ(page.total.text, "Total progress: 0%");
  window_.click(page.start);
  box = window_.wait_for_box();
  EXPECT_EQ(box.icon, "warning");
  EXPECT_EQ(box.title, "Warning");
  EXPECT_EQ(box.message, "Please select the installation folder first.");
  window_.dismiss_box();
  // The refused start must not have sent a single request.
  EXPECT_TRUE(server_.requests().empty());
  back();
  expect_step(2);
  choose_destination(destination);
  next();
  expect_step(3);

  window_.click(download_page().start);
  ASSERT_TRUE(first.wait_arrived());
  EXPECT_TRUE(wait_until([&] {
    const DownloadPage p = download_page();
    return p.file.text == library_[first_held].name && p.total.text == "Total progress: 39%";
  }));

  // Switched while the first held file is waiting, so the run goes on behind a page in a new
  // language.
  switch_language("es");
  expect_step(3);
  page = download_page();
  EXPECT_EQ(page.heading.text, "Descargando archivos de la biblioteca");
  EXPECT_EQ(page.status.text, "Listo para iniciar la descarga.");
  EXPECT_EQ(page.start.text, text("start_download"));
  // The page shows the ready text again, yet Start and Next stay disabled because the run is still
  // going.
  EXPECT_FALSE(window_.enabled(page.start));
  EXPECT_FALSE(window_.enabled(button("steps_next_btn")));
  EXPECT_EQ(window_.sidebar_texts()[3], "Descarga");
  window_.find("Regresar");

  first.release();
  ASSERT_TRUE(second.wait_arrived());
  // Ten files later the lines written by the running download have to come in Spanish too. The
  // file is held before its answer, hence 0%.
  EXPECT_TRUE(wait_until([&] {
    const DownloadPage p = download_page();
    return p.file.text == library_[second_held].name && p.total.text == "Progreso total: 58%" &&
           p.percent.text == "0%";
  }));
  second.release();

  // Recognises the completion box and the final total by the current language, so it has to follow
  // the switch to Spanish.
  const std::vector<Box> boxes = finish_run();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, text("info_completed_title"));
  EXPECT_EQ(boxes[0].message, text("info_all_files_downloaded"));
  window_.dismiss_box();
  page = download_page();
  EXPECT_EQ(page.status.text, "✅ ¡Todos los archivos se han descargado con éxito!");
  EXPECT_EQ(page.total.text, "Progreso total: 100%");

  next();
  expect_step(5);
  EXPECT_EQ(window_.page_texts(),
            (std::vector<std::string>{"¡Instalación completada con éxito!",
                                      "Instalado en:\n" + destination + "/Corvalen Pro/Instruments/Corvalen Pro.nki"}));
  press("close");
  expect_exit_zero();
  expect_complete_library(destination);
}

}  // namespace
}  // namespace corvalen::e2e
