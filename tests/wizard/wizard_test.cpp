// The real wizard on a real Tk root: window, sidebar, buttons, pages, navigation and
// the language switch, driven through the widgets' own commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "download/manifest.h"
#include "support/tk_driver.h"
#include "wizard/text_table.h"

namespace corvalen {
namespace {

using testing::TempDir;
using testing::TkDriver;
namespace fs = std::filesystem;

// The chooser's exact texts, flag included; a name that does not match in full switches the wizard
// to Portuguese.
const std::string kPortuguese = "Português 🇧🇷";
const std::string kEnglish = "English 🇺🇸";
const std::string kSpanish = "Español 🇪🇸";

// Every test gets its own Tk root and wizard. The driver keeps the application object, so app is
// usable from SetUp until the driver goes.
class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override { app = &driver.start_app(); }

  // The widgets of the page shown, in packing order.
  std::vector<tk::Widget> page() { return app->content->children(); }
  // at() makes an index beyond the page's widgets throw instead of reading past the end.
  std::string page_text(size_t i) { return driver.text(page().at(i)); }

  // Sets the variable behind the check box directly; the terms test presses the box itself.
  void tick_terms() { app->agree_var->set(tk::Obj(1)); }

  // From step 0 to `step` with Next, ticking the terms on the way.
  void walk_to(int step) {
    // Goes forward only, and relies on Next being accepted. Beyond step 3 the caller must have set
    // a destination: without one, Next leads back to step 2 and this loop would not end.
    // walk_to(4) ends on 5, since the installation step moves on by itself.
    while (app->current_step < step) {
      if (app->current_step == 1) tick_terms();
      driver.press(*app->next_btn);
    }
  }

  void pick_language(const std::string& display_name) {
    // Setting a ttk combobox from a script does not raise its selection event, so the handler is
    // called by hand.
    app->lang_combo->call({"set", display_name});
    app->on_lang_selected();
  }

  // Runs a widget's command from the event loop, as a click does, so that a failure
  // goes where a click's failure goes (standard error) instead of to the caller.
  void click_in_loop(const tk::Widget& widget) {
    bool clicked = false;
    driver.interp().create_command("::corvalen_test_click", [&](std::span<const tk::Obj>) {
      // Set before the invoke, which may throw; set after it, the flag would stay false and the
      // wait would run to its timeout.
      clicked = true;
      return widget.call({"invoke"});
    });
    driver.interp().eval({"after", "idle", "::corvalen_test_click"});
    driver.pump_until([&] { return clicked; });
    driver.pump_for(std::chrono::milliseconds(200));  // the failure's report is an idle task of its own
  }

  TkDriver driver;
  InstallerApp* app = nullptr;
};

TEST_F(WizardTest, StartsOnIntroductionInPortuguese) {
  // Tk works out the window's size only when it handles events; before that winfo width reports 1.
  driver.interp().eval({"update"});
  EXPECT_EQ(driver.interp().eval({"wm", "title", "."}).utf8(), "Corvalen Setup");
  EXPECT_EQ(driver.interp().eval({"winfo", "width", "."}).utf8(), "720");
  EXPECT_EQ(driver.interp().eval({"winfo", "height", "."}).utf8(), "480");
  // One flag for the width and one for the height.
  EXPECT_EQ(driver.interp().eval({"wm", "resizable", "."}).utf8(), "0 0");
  EXPECT_EQ(app->current_step, 0);
  EXPECT_EQ(driver.highlighted_step(), 0);
  EXPECT_EQ(page_text(0), "Bem-vindo ao instalador da Corvalen Pro v1.0");
  EXPECT_EQ(driver.text(*app->back_btn), "Voltar");
  EXPECT_EQ(driver.text(*app->next_btn), "Avançar");
  EXPECT_EQ(driver.text(*app->cancel_btn), "Cancelar");
  EXPECT_EQ(app->install_path.get(), "");
}

TEST_F(WizardTest, SidebarListsSixStepsInOrder) {
  const char* expected[] = {"Introdução", "Condições", "Destino", "Download", "Instalação", "Resumo"};
  // ASSERT, because the loop indexes the labels.
  ASSERT_EQ(app->steps_labels.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(driver.text(app->steps_labels[i]), expected[i]);
  EXPECT_EQ(app->steps.size(), 6u);
}

TEST_F(WizardTest, ChooserOffersThreeLanguagesReadOnly) {
  EXPECT_EQ(app->lang_combo->call({"get"}).utf8(), kPortuguese);
  EXPECT_EQ(app->lang_var->get_text(), kPortuguese);
  tk::Obj values = app->lang_combo->cget("-values");
  // The names contain blanks, so Tcl quotes them inside a list. Building the expected list through
  // Tcl gives the same quoting.
  EXPECT_EQ(values.utf8(), tk::Obj::list({kPortuguese, kEnglish, kSpanish}).utf8());
  EXPECT_EQ(driver.option(*app->lang_combo, "-state"), "readonly");
}

TEST_F(WizardTest, OneHighlightAndButtonStatesOnEveryStep) {
  TempDir dest;
  // Needed for the last row, since step 5 is reached through the installation.
  app->install_path.set(dest.path());
  static const struct {
    int step;
    const char* back;
    const char* next;
  } kCases[] = {
      {0, "disabled", "normal"}, {1, "normal", "normal"},   {2, "normal", "normal"},
      {3, "normal", "normal"},   {5, "normal", "disabled"},  // step 4 moves on to 5 by itself
  };
  // The rows share one wizard, so their steps must rise: walk_to does not go back.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    walk_to(c.step);
    EXPECT_EQ(app->current_step, c.step);
    EXPECT_EQ(driver.highlighted_step(), c.step);
    EXPECT_EQ(driver.state(*app->back_btn), c.back);
    EXPECT_EQ(driver.state(*app->next_btn), c.next);
    EXPECT_EQ(driver.state(*app->cancel_btn), "normal");
  }
}

TEST_F(WizardTest, NavigationBoundsHoldWhateverTheButtons) {
  // The methods are called directly because Tk ignores invoke on a disabled button: Back is
  // disabled on step 0 and Next on step 5, so a press would not reach the bounds checks.
  app->prev_step();
  EXPECT_EQ(app->current_step, 0);
  TempDir dest;
  app->install_path.set(dest.path());
  walk_to(5);
  app->next_step();
  EXPECT_EQ(app->current_step, 5);
}

TEST_F(WizardTest, TermsRefuseUntilTickedAndEveryVisitStartsUnticked) {
  walk_to(1);
  driver.press(*app->next_btn);
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].icon, "warning");
  EXPECT_EQ(driver.boxes()[0].title, "Aviso");
  EXPECT_EQ(driver.boxes()[0].message, "Você deve concordar com os termos antes de continuar.");
  EXPECT_EQ(app->current_step, 1);

  // The check box itself sets the variable the Next button reads.
  driver.press(page().at(2));
  driver.press(*app->next_btn);
  EXPECT_EQ(app->current_step, 2);

  // Going back builds the terms page anew, which resets the variable ticked a moment ago.
  driver.press(*app->back_btn);
  EXPECT_FALSE(app->agree_var->get_bool());
  // Emptied so that the count of 1 below stands for the second refusal alone.
  driver.clear_boxes();
  driver.press(*app->next_btn);
  EXPECT_EQ(app->current_step, 1);
  EXPECT_EQ(driver.boxes().size(), 1u);
}

TEST_F(WizardTest, TermsShowFiveLinesThatCannotBeEdited) {
  walk_to(1);
  tk::Widget terms = page().at(1);
  const std::string expected =
      "1. Este software é licenciado, não vendido.\n"
      "2. É proibida a redistribuição sem autorização.\n"
      "3. O uso é restrito à licença adquirida.\n"
      "4. A modificação ou engenharia reversa é proibida.\n"
      "5. O uso implica na aceitação total destes termos.";
  // A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out.
  EXPECT_EQ(terms.call({"get", "1.0", "end-1c"}).utf8(), expected);
  // Tk ignores an insert into a disabled text widget without an error, so the content has to be
  // compared again.
  terms.call({"insert", "end", "typed"});
  EXPECT_EQ(terms.call({"get", "1.0", "end-1c"}).utf8(), expected);
  EXPECT_EQ(driver.option(terms, "-state"), "disabled");
}

TEST_F(WizardTest, DestinationEntryFollowsTheChosenFolderOnly) {
  walk_to(2);
  tk::Widget entry = page().at(1);
  tk::Widget choose = page().at(2);
  EXPECT_EQ(entry.call({"get"}).utf8(), "");

  driver.stand_in_chooser("/srv/first");
  driver.press(choose);
  EXPECT_EQ(app->install_path.get(), "/srv/first");
  EXPECT_EQ(entry.call({"get"}).utf8(), "/srv/first");

  driver.stand_in_chooser("");  // cancelled
  driver.press(choose);
  EXPECT_EQ(app->install_path.get(), "/srv/first");
  EXPECT_EQ(entry.call({"get"}).utf8(), "/srv/first");

  // Whatever the entry does with the insert, install_path must not take it up.
  entry.call({"insert", "end", "/typed"});
  EXPECT_EQ(app->install_path.get(), "/srv/first");
  pick_language(kEnglish);
  // The switch has rebuilt the page, so the entry is fetched again and not through the old handle.
  // The new one is filled from install_path, without "/typed".
  EXPECT_EQ(page().at(1).call({"get"}).utf8(), "/srv/first");
  EXPECT_EQ(page_text(0), "Installation destination:");
}

TEST_F(WizardTest, RealFolderChooserSetsTheDestination) {
  TempDir dest;
  walk_to(2);
  // Set before the press, which returns only after the chooser has been answered.
  driver.answer_real_chooser(dest.path());
  driver.press(page().at(2));
  EXPECT_EQ(app->install_path.get(), dest.path());
  EXPECT_EQ(page().at(1).call({"get"}).utf8(), dest.path());
}

TEST_F(WizardTest, DownloadPageFirstVisit) {
  walk_to(3);
  EXPECT_EQ(page_text(0), "Baixando arquivos da biblioteca");
  EXPECT_EQ(driver.text(*app->download_info), "Pronto para iniciar o download.");
  EXPECT_EQ(driver.text(*app->file_label), "");
  // Options are compared as text, so "0" would not do for "0.0".
  EXPECT_EQ(driver.option(*app->progress, "-value"), "0.0");
  EXPECT_EQ(driver.option(*app->progress, "-length"), "420");
  EXPECT_EQ(driver.text(*app->progress_percent), "");
  EXPECT_EQ(driver.text(*app->global_label), "Progresso total: 0%");
  EXPECT_EQ(driver.text(*app->time_label), "");
  EXPECT_EQ(driver.text(*app->download_btn), "Iniciar Download");
  EXPECT_EQ(driver.state(*app->download_btn), "normal");
  // Next is open although nothing has been downloaded yet.
  EXPECT_EQ(driver.state(*app->next_btn), "normal");
}

TEST_F(WizardTest, DownloadPageWhileARunIsInProgressDisablesStartAndNext) {
  walk_to(3);
  // Only the flag is set and no download runs. The page reads it while being built, which is why a
  // language switch follows each change of the flag.
  app->download_in_progress = true;
  pick_language(kSpanish);
  EXPECT_EQ(driver.state(*app->download_btn), "disabled");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  EXPECT_EQ(driver.text(*app->global_label), "Progreso total: 0%");
  app->download_in_progress = false;
  pick_language(kSpanish);
  EXPECT_EQ(driver.state(*app->download_btn), "normal");
}

TEST_F(WizardTest, InstallationWithoutDestinationReturnsToDestination) {
  walk_to(3);
  // The missing folder is noticed on entering step 4, not on leaving step 2, so the walk to step 3
  // works without one.
  driver.press(*app->next_btn);
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].icon, "error");
  EXPECT_EQ(driver.boxes()[0].title, "Arquivo inválido");
  EXPECT_EQ(driver.boxes()[0].message, "Selecione primeiro a pasta de instalação.");
  EXPECT_EQ(app->current_step, 2);
  EXPECT_EQ(driver.highlighted_step(), 2);
}

TEST_F(WizardTest, InstallationPlacesTheInstrumentFileAndSummaryShowsIt) {
  TempDir dest;
  app->install_path.set(dest.path());
  // Ends on the Summary, as step 4 installs and then moves on.
  walk_to(4);
  EXPECT_EQ(app->current_step, 5);
  const std::string nki = dest.path() + "/Corvalen Pro/Instruments/Corvalen Pro.nki";
  EXPECT_EQ(testing::read_file(nki), testing::read_file(app->resources + "/Corvalen Pro.nki"));
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(nki).permissions()), 0666 & ~mask);
  EXPECT_EQ(page_text(0), "Instalação concluída com sucesso!");
  EXPECT_EQ(page_text(1), "Arquivo instalado em:\n" + nki);
  EXPECT_EQ(page_text(2), "Fechar");
  EXPECT_TRUE(driver.boxes().empty());
  // Only the instrument file was written, and no temporary file is left beside it.
  size_t entries = 0;
  // Adds 1 for a regular file and 0 for a folder, so the two folders made on the way do not count.
  for (const auto& e : fs::recursive_directory_iterator(dest.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
}

// However the shipped file is installed, the placed one gets a new file's mode, as the
// downloaded files do.
TEST_F(WizardTest, PlacedInstrumentFileGetsANewFilesModeWhateverTheShippedOnesIs) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // None of these is the 0644 that a mask of 022 gives: one is narrower, one lacks write
  // permission and one has execute bits, so a mode copied from the source would show.
  static const mode_t kShippedModes[] = {0600, 0444, 0755};
  for (const mode_t shipped : kShippedModes) {
    SCOPED_TRACE(::testing::Message() << "shipped with mode " << std::oct << shipped);
    // New folders in each round, so that the instrument file is created each time and does not
    // replace an earlier one.
    TempDir resources, dest;
    const std::string source = resources.path() + "/Corvalen Pro.nki";
    testing::write_file(source, "the shipped instrument");
    ASSERT_EQ(::chmod(source.c_str(), shipped), 0);
    app->resources = resources.path();
    app->install_path.set(dest.path());
    app->show_step(4);  // the Installation page, which moves on to the Summary
    ASSERT_EQ(app->current_step, 5);
    const std::string nki = dest.path() + "/Corvalen Pro/Instruments/Corvalen Pro.nki";
    EXPECT_EQ(testing::read_file(nki), "the shipped instrument");
    EXPECT_EQ(static_cast<mode_t>(fs::status(nki).permissions()), 0666 & ~mask);
  }
}

TEST_F(WizardTest, BackOnSummaryRunsTheInstallationAgain) {
  TempDir dest;
  app->install_path.set(dest.path());
  walk_to(5);
  const std::string nki = dest.path() + "/Corvalen Pro/Instruments/Corvalen Pro.nki";
  // Back leads to step 4, which installs and returns to step 5, so the step number alone would
  // show nothing. The replaced text proves that the installation ran.
  testing::write_file(nki, "stale");
  driver.press(*app->back_btn);
  EXPECT_EQ(app->current_step, 5);
  EXPECT_EQ(testing::read_file(nki), testing::read_file(app->resources + "/Corvalen Pro.nki"));
}

TEST_F(WizardTest, InstallationStaysOnItsStepWhenTheFolderCannotBeMade) {
  TempDir dest;
  // A plain file under the folder's name makes creating the folders fail.
  testing::write_file(dest.path() + "/Corvalen Pro", "a file, not a folder");
  app->install_path.set(dest.path());
  walk_to(3);
  ::testing::internal::CaptureStderr();
  // Pressed from the event loop because this failure is not turned into a box: a direct press
  // would throw it into the test.
  click_in_loop(*app->next_btn);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The step had already been entered when the installation failed, so the wizard is neither back
  // on 3 nor on to 5.
  EXPECT_EQ(app->current_step, 4);
  EXPECT_TRUE(driver.boxes().empty());
  EXPECT_NE(err.find("Corvalen Pro/Instruments"), std::string::npos) << err;
  EXPECT_EQ(driver.state(*app->back_btn), "normal");
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  EXPECT_EQ(testing::read_file(dest.path() + "/Corvalen Pro"), "a file, not a folder");
}

TEST_F(WizardTest, InstrumentFileThatCannotBePlacedGivesErrorBoxThenDestination) {
  TempDir dest;
  const std::string instruments = dest.path() + "/Corvalen Pro/Instruments";
  fs::create_directories(instruments + "/Corvalen Pro.nki");  // a folder where the file goes
  app->install_path.set(dest.path());
  walk_to(3);
  // A direct press will do here, as the wizard handles this failure itself with a box and a return
  // to the destination.
  driver.press(*app->next_btn);
  ASSERT_EQ(driver.boxes().size(), 1u);
  EXPECT_EQ(driver.boxes()[0].title, "Erro de download");
  const std::string prefix = "Falha ao baixar " + app->resources + "/Corvalen Pro.nki:\n";
  // Only the start is compared; the reason after the line break comes from the failure itself.
  EXPECT_EQ(driver.boxes()[0].message.rfind(prefix, 0), 0u) << driver.boxes()[0].message;
  EXPECT_EQ(app->current_step, 2);
  // The folder in the way must still be there after the failed attempt.
  EXPECT_TRUE(fs::is_directory(instruments + "/Corvalen Pro.nki"));
}

TEST_F(WizardTest, LanguageSwitchRebuildsEveryStepInPlace) {
  TempDir dest;
  static const struct {
    int step;
    const char* language;
    const char* heading;
    const char* back;
    const char* step_title;
  } kCases[] = {
      {0, "English 🇺🇸", "Welcome to the Corvalen Pro v1.0 installer", "Back", "Introduction"},
      {1, "Español 🇪🇸", "Condiciones de uso", "Regresar", "Condiciones"},
      {2, "English 🇺🇸", "Installation destination:", "Back", "Destination"},
      {3, "Español 🇪🇸", "Descargando archivos de la biblioteca", "Regresar", "Descarga"},
      {5, "English 🇺🇸", "Installation completed successfully!", "Back", "Summary"},
  };
  app->install_path.set(dest.path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    // The switches in the row for step 1 untick the terms, but walk_to ticks them again just
    // before it leaves that step.
    walk_to(c.step);
    pick_language(c.language);
    EXPECT_EQ(app->current_step, c.step);
    EXPECT_EQ(driver.highlighted_step(), c.step);
    EXPECT_EQ(page_text(0), c.heading);
    EXPECT_EQ(driver.text(*app->back_btn), c.back);
    EXPECT_EQ(driver.text(app->steps_labels[c.step]), c.step_title);
    EXPECT_EQ(app->lang_combo->call({"get"}).utf8(), c.language);
    EXPECT_EQ(driver.interp().eval({"wm", "title", "."}).utf8(), "Corvalen Setup");
    // Back to Portuguese, so that the next row again begins with a real change of language.
    pick_language(kPortuguese);
  }
  // The titles the layout was built with stay; only their number is used.
  EXPECT_EQ(app->steps.at(0), "Introdução");
}

TEST_F(WizardTest, LanguageSwitchOnTermsUnticksTheBox) {
  walk_to(1);
  tick_terms();
  pick_language(kPortuguese);  // the language already in use switches all the same
  EXPECT_FALSE(app->agree_var->get_bool());
  driver.press(*app->next_btn);
  EXPECT_EQ(app->current_step, 1);
  EXPECT_EQ(driver.boxes().size(), 1u);
}

TEST_F(WizardTest, SummaryInANewLanguageDoesNotInstallAgain) {
  TempDir dest;
  app->install_path.set(dest.path());
  walk_to(5);
  const std::string nki = dest.path() + "/Corvalen Pro/Instruments/Corvalen Pro.nki";
  // A marker that a second installation would overwrite. Unlike Back, a language switch on the
  // Summary rebuilds that page without passing through step 4.
  testing::write_file(nki, "kept");
  pick_language(kSpanish);
  EXPECT_EQ(page_text(1), "Instalado en:\n" + nki);
  EXPECT_EQ(testing::read_file(nki), "kept");
}

TEST_F(WizardTest, UnknownChooserTextSwitchesToPortuguese) {
  // Away from Portuguese first, so that the fallback is a visible change.
  pick_language(kEnglish);
  EXPECT_EQ(lang, "en");
  pick_language("Klingon");
  EXPECT_EQ(lang, "pt");
  EXPECT_EQ(page_text(0), "Bem-vindo ao instalador da Corvalen Pro v1.0");
  // The chooser's own text is corrected too and does not keep "Klingon".
  EXPECT_EQ(app->lang_combo->call({"get"}).utf8(), kPortuguese);
}

TEST_F(WizardTest, StepOutOfRangeFailsAndLeavesNoHighlight) {
  walk_to(2);
  // The nearest values outside the valid steps 0 to 5.
  for (int bad : {6, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(app->show_step(bad), std::out_of_range);
    EXPECT_EQ(app->current_step, 2);
    // The old highlight is already gone when the step is refused, while the step number and the
    // page stay as they were.
    EXPECT_EQ(driver.highlighted_step(), -1);
    EXPECT_EQ(page_text(0), "Destino de instalação:");
  }
}

TEST_F(WizardTest, MissingStepTitleKeepsWhatTheLabelShows) {
  // A local map that T points to, so init_language must move T away before the test returns.
  const TextMap english_without = find_language(LANG_TEXTS, "en")->without("steps_destino");
  T.store(&english_without);
  app->update_static_texts();
  // The neighbouring label changes to English, which shows that the update ran; the label without
  // a title keeps its Portuguese "Destino".
  EXPECT_EQ(driver.text(app->steps_labels[1]), "Terms");
  EXPECT_EQ(driver.text(app->steps_labels[2]), "Destino");
  init_language();
}

// From the Summary, where Next is disabled, to a step that would enable it.
TEST_F(WizardTest, FailingBackButtonLeavesNextAndStillBuildsThePage) {
  TempDir dest;
  app->install_path.set(dest.path());
  walk_to(5);
  ASSERT_EQ(driver.state(*app->next_btn), "disabled");
  // Any call on the destroyed widget now fails, which stands in for a button that cannot be
  // updated.
  app->back_btn->destroy();
  app->show_step(0);
  EXPECT_EQ(app->current_step, 0);
  // Step 0 would normally enable Next. It stays disabled because the failure at Back ends the
  // button update before Next is reached, yet the page is still built.
  EXPECT_EQ(driver.state(*app->next_btn), "disabled");
  EXPECT_EQ(page_text(0), "Bem-vindo ao instalador da Corvalen Pro v1.0");
}

// Tcl's special characters, blanks, accents and a character beyond U+FFFF reach the
// entry, the Summary and the disk as they are.
TEST_F(WizardTest, HostileFolderNameIsShownAndUsedAsItIs) {
  TempDir base;
  // Evaluated as a script, this name would run a command, read a variable and leave a brace open.
  // The emoji takes four bytes in UTF-8.
  const std::string dest = base.path() + "/a [exec rm x] $b {c \"q\" \\ São 🎹";
  fs::create_directories(dest);
  walk_to(2);
  driver.answer_real_chooser(dest);
  driver.press(page().at(2));
  // ASSERT, since without a destination the walk to step 5 below would not end.
  ASSERT_EQ(app->install_path.get(), dest);
  EXPECT_EQ(page().at(1).call({"get"}).utf8(), dest);
  walk_to(5);
  const std::string nki = dest + "/Corvalen Pro/Instruments/Corvalen Pro.nki";
  EXPECT_TRUE(fs::is_regular_file(nki));
  EXPECT_EQ(page_text(1), "Arquivo instalado em:\n" + nki);
}

// The layout built while a button's key is missing falls back to Portuguese, and the
// renewal that ends the layout replaces it with the English fallback.
class WizardFallbackTest : public ::testing::Test {
 protected:
  // No SetUp here: the tests must put their reduced map into T before start_app builds the layout.
  TkDriver driver;
};

TEST_F(WizardFallbackTest, MissingButtonKeyEndsWithEnglishFallback) {
  const TextMap without = find_language(LANG_TEXTS, "pt")->without("steps_back_btn");
  T.store(&without);
  InstallerApp& app = driver.start_app();
  EXPECT_EQ(driver.text(*app.back_btn), "Back");
  // T still points to the local map, which ends with this test while the driver lives on a little
  // longer.
  init_language();
}

// The last title is the missing one, so a layout that read each title as it made its label
// would have made five labels by then.
TEST_F(WizardFallbackTest, MissingStepTitleFailsTheLayoutBeforeAnyLabel) {
  const TextMap without = find_language(LANG_TEXTS, "pt")->without("steps_resumo");
  T.store(&without);
  // The exception comes out of start_app itself, so there is no application object to look at;
  // what was built is read from the root window.
  EXPECT_THROW(driver.start_app(), MissingTextKey);
  init_language();
  // The sidebar was made before the titles were read; nothing after it.
  const std::vector<tk::Widget> made = driver.root().children();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(driver.option(made[0], "-bg"), "#e6e6e6");
  // No label was made, so the titles are all looked up before the first one is used.
  EXPECT_TRUE(made[0].children().empty());
}

}  // namespace
}  // namespace corvalen
