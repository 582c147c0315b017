// The whole download run in-process: Start on the real Download page, the worker going
// through the real manifest over HTTPS, reached through the test server's CONNECT port.
// Each request waits at a gate until the test has looked at the page, so the page is
// read at known points of the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "download/manifest.h"
#include "download/ui_tasks.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"
#include "support/tk_driver.h"
#include "wizard/installer_app.h"

namespace corvalen {
namespace {

using testing::EnvironmentOverride;
using testing::folder_entries;
using testing::library_body;
using testing::read_file;
using testing::RequestGate;
using testing::TempDir;
using testing::TkDriver;
using testing::wire_target;

// The total line at each entry's header: the share of entries before it, truncated.
constexpr int kHeaderTotals[51] = {0,  1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31,
                                   33, 35, 37, 39, 41, 43, 45, 47, 49, 50, 52, 54, 56, 58, 60, 62, 64,
                                   66, 68, 70, 72, 74, 76, 78, 80, 82, 84, 86, 88, 90, 92, 94, 96, 98};

// A search backwards from position 0 can match at the very start only, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The environment sends the manifest's real HTTPS addresses to the test server: libcurl takes the
// proxy and the CA list from it. The gate and failing_target are declared before the server, whose
// callback uses them, and so outlive it. The environment is set before the driver starts the app
// and is still in place when the driver is destroyed.
class DownloadRunTest : public ::testing::Test {
 protected:
  DownloadRunTest() {
    testing::init_curl_once();
    // Answers whatever target comes, so the 51 entries need no routes of their own. It runs on the
    // server's threads, and passing the gate comes first, so that a request is counted and held
    // before its answer is made.
    server.set_fallback([this](const Request& request) -> std::optional<Route> {
      gate.pass();
      if (request.target == failing_target) return Route::error(404, "Not Found");
      // The body is worked out from the target, so a file saved under another entry's name shows
      // when the contents are compared.
      Route route = Route::ok(library_body(request.target));
      route.write_size = 4096;
      return route;
    });
    app = &driver.start_app();
    app->install_path.set(dest.path());
    app->show_step(3);
  }
  // A test that stops early can leave a request waiting at the gate. This body runs before any
  // member is destroyed, so the request is let go while gate and server still exist.
  ~DownloadRunTest() override { gate.open(); }

  std::string text(PageWidget field) { return driver.text(*(app->*field)); }
  std::string library() const { return dest.path() + "/Corvalen Pro"; }
  // The first four entries lie in the library folder itself and the other 47 in Samples; the
  // counts of files per folder rest on this split.
  std::string file_of(size_t i) const {
    const std::string& name = DOWNLOAD_FILES[i].name;
    return i < 4 ? library() + "/" + name : library() + "/Samples/" + name;
  }
  void pick_language(const char* display_name) {
    app->lang_combo->call({"set", display_name});
    // Setting a Tk combobox from code raises no selection event, so the handler is called by hand.
    app->on_lang_selected();
  }
  // Runs the loop until request `i` (from 0) has reached the gate: the worker then waits
  // for that entry's headers, with the entry's page header done.
  void until_request(size_t i) {
    // arrived() is a count and `i` an index, so request 0 is there once the count is 1. A fatal
    // failure here leaves this function only, not the calling test.
    ASSERT_TRUE(driver.pump_until([&] { return gate.arrived() > i; }, std::chrono::seconds(30)))
        << "request " << i << " did not come";
  }
  void until_run_over() {
    // The flag also drops when a run ends without success, so this serves the failing runs, which
    // show no closing message to wait for.
    ASSERT_TRUE(driver.pump_until([&] { return !app->download_in_progress; }, std::chrono::seconds(60)));
  }

  RequestGate gate;
  std::string failing_target;  // set before Start; read by the server's threads
  HttpsTestServer server;
  EnvironmentOverride proxy{"https_proxy", server.proxy_url().c_str()};
  // A no_proxy list from the surrounding environment could exempt the manifest's hosts from the
  // proxy and send the requests to the real network.
  EnvironmentOverride no_proxy{"no_proxy", nullptr};
  EnvironmentOverride no_proxy_upper{"NO_PROXY", nullptr};
  EnvironmentOverride ca_list{"SSL_CERT_FILE", server.ca_file().c_str()};
  EnvironmentOverride ca_bundle{"CURL_CA_BUNDLE", nullptr};
  TkDriver driver;
  InstallerApp* app = nullptr;
  TempDir dest;
};

TEST_F(DownloadRunTest, EveryEntryArrivesInOrderAndTheRunCompletes) {
  driver.press(*app->download_btn);
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");

  // The page is read while request `i` is held, so no chunk of that entry can move the figures
  // during the checks. Letting one request through at the end of the pass brings the worker to the
  // next header.
  for (size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "header of entry " << i);
    until_request(i);
    EXPECT_EQ(driver.option(*app->progress, "-value"), "0");
    EXPECT_EQ(text(&InstallerApp::file_label), DOWNLOAD_FILES[i].name);
    EXPECT_EQ(text(&InstallerApp::progress_percent), "0%");
    // For example, 26 entries gone through of 51 are 50.98 percent, which the header shows as 50
    // and not as 51.
    EXPECT_EQ(text(&InstallerApp::global_label), "Progresso total: " + std::to_string(kHeaderTotals[i]) + "%");
    EXPECT_EQ(text(&InstallerApp::download_info), "Pronto para iniciar o download.");
    // The header leaves the speed line to the previous entry's last chunk.
    if (i == 0) {
      EXPECT_EQ(text(&InstallerApp::time_label), "");
    } else {
      EXPECT_TRUE(starts_with(text(&InstallerApp::time_label), "Velocidade: ")) << text(&InstallerApp::time_label);
    }
    EXPECT_EQ(driver.state(*app->next_btn), "disabled");
    EXPECT_EQ(driver.state(*app->download_btn), "disabled");
    EXPECT_TRUE(app->download_in_progress);
    // No entry goes into this folder, so it exists only if the run makes it, and it must do so
    // before the first request.
    EXPECT_TRUE(std::filesystem::is_directory(library() + "/Instruments"));
    gate.release_one();
  }

  ASSERT_TRUE(driver.pump_until([&] { return !driver.boxes().empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].icon, "info");
  EXPECT_EQ(driver.boxes()[0].title, "Concluído");
  EXPECT_EQ(driver.boxes()[0].message, "Todos os arquivos foram baixados com sucesso!");
  EXPECT_FALSE(app->download_in_progress);
  EXPECT_EQ(text(&InstallerApp::download_info), "✅ Todos os arquivos foram baixados com sucesso!");
  EXPECT_EQ(text(&InstallerApp::file_label), "");
  EXPECT_EQ(text(&InstallerApp::progress_percent), "");
  EXPECT_EQ(text(&InstallerApp::time_label), "");
  EXPECT_EQ(text(&InstallerApp::global_label), "Progresso total: 100%");
  EXPECT_EQ(driver.option(*app->progress, "-value"), "100") << "the last entry's bar stays";
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");

  const std::vector<Request> requests = server.requests();
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(requests.size(), DOWNLOAD_FILES.size());
  size_t with_blanks = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    // Entry 3 is the one fetched from the file sharing host; the others come from object storage.
    const std::string host = i == 3 ? std::string(FILE_SHARING_HOST) : std::string(OBJECT_STORAGE_HOST);
    EXPECT_EQ(requests[i].target, wire_target(DOWNLOAD_FILES[i].url));
    EXPECT_EQ(requests[i].host, host);
    // The CONNECT line must name the same host as the request inside the tunnel, which shows that
    // the request went through the proxy to port 443.
    EXPECT_EQ(requests[i].tunnel, host + ":443");
    EXPECT_EQ(requests[i].target.find(' '), std::string::npos);
    with_blanks += requests[i].target.find("%20") != std::string::npos;
    // These three entries have an upper-case extension in the URL and a lower-case one in the
    // saved name. The target therefore has to come from the url field and not be rebuilt from the
    // name.
    const bool upper_case_extension = i >= 44 && i <= 46;
    EXPECT_EQ(requests[i].target.ends_with(".NKX"), upper_case_extension || DOWNLOAD_FILES[i].name.ends_with(".NKX"));
    if (upper_case_extension) {
      EXPECT_TRUE(DOWNLOAD_FILES[i].name.ends_with(".nkx"));
    }
    // The parentheses in these two names must reach the server as they are, not escaped as %28 and
    // %29, while blanks do become %20.
    const bool parentheses = i == 47 || i == 48;
    EXPECT_EQ(requests[i].target.find('(') != std::string::npos, parentheses);
    EXPECT_EQ(requests[i].target.find(')') != std::string::npos, parentheses);

    EXPECT_TRUE(read_file(file_of(i)) == library_body(requests[i].target)) << file_of(i);
  }
  EXPECT_EQ(with_blanks, 35u);
  // 51 entries less the four kept in the library folder. An exact count also catches temporary
  // files left behind.
  EXPECT_EQ(folder_entries(library() + "/Samples").size(), 47u);
  EXPECT_EQ(folder_entries(library()), (std::vector<std::string>{"Corvalen Pro.nicnt", "Corvalen Pro_info.nkc",
                                                                 "Corvalen Pro_info.nkr", "Instruments", "Samples",
                                                                 "Wallpaper.png"}));
  EXPECT_TRUE(folder_entries(library() + "/Instruments").empty());
}

TEST_F(DownloadRunTest, FailingEntryGetsOneErrorBoxAndTheRunGoesOn) {
  // An entry that belongs in Samples, so that folder ends with 46 files instead of 47.
  const size_t failing = 10;
  failing_target = wire_target(DOWNLOAD_FILES[failing].url);
  gate.open();
  driver.press(*app->download_btn);
  until_run_over();
  driver.pump_for(std::chrono::milliseconds(200));  // time for a box that must not come

  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].icon, "error");
  EXPECT_EQ(driver.boxes()[0].title, "Erro de download");
  EXPECT_EQ(driver.boxes()[0].message, "Falha ao baixar " + DOWNLOAD_FILES[failing].name + ":\nHTTP 404 Not Found");
  EXPECT_EQ(server.requests().size(), DOWNLOAD_FILES.size());
  // The success text must not appear after a failure, although the total line still reaches 100%
  // because every entry was gone through.
  EXPECT_EQ(text(&InstallerApp::download_info), "Pronto para iniciar o download.");
  EXPECT_EQ(text(&InstallerApp::file_label), "");
  EXPECT_EQ(text(&InstallerApp::progress_percent), "");
  EXPECT_EQ(text(&InstallerApp::time_label), "");
  EXPECT_EQ(text(&InstallerApp::global_label), "Progresso total: 100%");
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_FALSE(std::filesystem::exists(file_of(failing)));
  EXPECT_EQ(folder_entries(library() + "/Samples").size(), 46u);
}

TEST_F(DownloadRunTest, FileInPlaceOfTheLibraryFolderEndsTheRunQuietly) {
  // A plain file where the library folder should be makes creating the folders fail, so the run
  // ends before its first request.
  testing::write_file(library(), "a file, not a folder");
  gate.open();
  ::testing::internal::CaptureStderr();
  driver.press(*app->download_btn);
  until_run_over();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The failure is reported on stderr with the path and without a box; the page gives no other
  // sign than its buttons staying disabled.
  EXPECT_NE(err.find(library()), std::string::npos) << err;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(driver.boxes().empty());
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  EXPECT_EQ(read_file(library()), "a file, not a folder");

  // Leaving the page and coming back builds the buttons anew. As the run is over by then, they
  // come up enabled and Start can be tried again.
  driver.press(*app->back_btn);
  driver.press(*app->next_btn);
  EXPECT_EQ(app->current_step, 3);
  EXPECT_EQ(driver.state(*app->download_btn), "normal");
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
}

TEST_F(DownloadRunTest, StartWithoutDestinationOnlyWarns) {
  app->install_path.set("");
  gate.open();
  driver.press(*app->download_btn);
  driver.pump_for(std::chrono::milliseconds(200));

  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].icon, "warning");
  EXPECT_EQ(driver.boxes()[0].title, "Aviso");
  EXPECT_EQ(driver.boxes()[0].message, "Selecione primeiro a pasta de instalação.");
  EXPECT_FALSE(app->download_in_progress);
  EXPECT_EQ(driver.state(*app->download_btn), "normal");
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
  EXPECT_TRUE(server.requests().empty());
  // The check for a destination comes before any folder is made, so nothing may appear in the
  // folder that was set earlier either.
  EXPECT_TRUE(folder_entries(dest.path()).empty());
}

TEST_F(DownloadRunTest, PageLeftAndRebuiltInOtherLanguagesDuringTheRun) {
  driver.press(*app->download_btn);
  until_request(0);
  driver.press(*app->back_btn);  // entry 0's updates now meet a page that is gone
  EXPECT_EQ(app->current_step, 2);
  gate.release_one();

  until_request(1);  // entry 1's header went nowhere either
  pick_language("English 🇺🇸");
  driver.press(*app->next_btn);
  ASSERT_EQ(app->current_step, 3);
  EXPECT_EQ(text(&InstallerApp::download_info), "Ready to start the download.");
  EXPECT_EQ(text(&InstallerApp::file_label), "");
  // The rebuilt page starts at 0% although entry 1 is already being fetched: its header went to
  // the page that was gone, and nothing is replayed.
  EXPECT_EQ(text(&InstallerApp::global_label), "Total progress: 0%");
  // The new buttons have to take their state from the running download, not from the old widgets.
  // Otherwise a second run could be started beside the first.
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  gate.release_one();

  until_request(2);  // entry 1's chunks and entry 2's header reached the rebuilt page
  EXPECT_EQ(text(&InstallerApp::file_label), DOWNLOAD_FILES[2].name);
  EXPECT_EQ(text(&InstallerApp::progress_percent), "0%");
  // Two of 51 entries are 3.92 percent, cut to 3.
  EXPECT_EQ(text(&InstallerApp::global_label), "Total progress: 3%");
  EXPECT_TRUE(starts_with(text(&InstallerApp::time_label), "Speed: ")) << text(&InstallerApp::time_label);
  // This time the language changes while the page is shown. The buttons must stay disabled, and
  // later updates must use the new texts.
  pick_language("Español 🇪🇸");
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  gate.release_one();

  until_request(3);
  EXPECT_EQ(text(&InstallerApp::file_label), DOWNLOAD_FILES[3].name);
  EXPECT_EQ(text(&InstallerApp::global_label), "Progreso total: 5%");
  EXPECT_TRUE(starts_with(text(&InstallerApp::time_label), "Velocidad: ")) << text(&InstallerApp::time_label);
  gate.open();

  ASSERT_TRUE(driver.pump_until([&] { return !driver.boxes().empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(driver.boxes().size(), 1u) << "no error box from the page being gone";
  EXPECT_EQ(driver.boxes()[0].title, "Completado");
  EXPECT_EQ(driver.boxes()[0].message, "¡Todos los archivos se han descargado con éxito!");
  EXPECT_EQ(text(&InstallerApp::download_info), "✅ ¡Todos los archivos se han descargado con éxito!");
  EXPECT_EQ(text(&InstallerApp::global_label), "Progreso total: 100%");
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
  // What lands on disk must be the same as in an undisturbed run, including the entries whose
  // updates found no page.
  for (size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
    EXPECT_TRUE(read_file(file_of(i)) == library_body(wire_target(DOWNLOAD_FILES[i].url))) << file_of(i);
  }
}

}  // namespace
}  // namespace corvalen
