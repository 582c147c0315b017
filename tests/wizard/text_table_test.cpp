/*
 * Checks the built-in language table against literal texts, then the lookup rules of its map type,
 * the current-language globals and the mapping between codes and chooser names. kKeys is the
 * reference both for the table's order and for what without() leaves behind. The tests read the
 * table without changing it; the one that sets lang and T ends with init_language having put them
 * back to Portuguese.
 */
#include "wizard/text_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalen {
namespace {

// The keys the pages look up, in table order: a misspelt or dropped key fails a page.
const std::vector<std::string> kKeys = {
    "app_title",
    "steps_introducao",
    "steps_condicoes",
    "steps_destino",
    "steps_download",
    "steps_instalacao",
    "steps_resumo",
    "steps_back_btn",
    "steps_next_btn",
    "steps_cancel_btn",
    "welcome",
    "terms_title",
    "terms_lines",
    "agree_terms",
    "destination_label",
    "choose_folder",
    "download_title",
    "download_ready",
    "start_download",
    "progress_total_template",
    "progress_percent_template",
    "time_label_template",
    "download_all_done",
    "download_error_title",
    "download_error_msg",
    "invalid_file_title",
    "installing_label",
    "summary_title",
    "summary_msg_template",
    "warn_title",
    "warn_select_install_folder",
    "warn_must_accept_terms",
    "info_completed_title",
    "info_all_files_downloaded",
    "ok",
    "close",
    "empty",
};

// Throws on an unknown code, so that a slip in a test's own case list shows as a failure with the
// code in it and not as a null dereference.
const TextMap& language(const char* code) {
  const TextMap* map = find_language(LANG_TEXTS, code);
  if (map == nullptr) throw std::logic_error(std::string("no language ") + code);
  return *map;
}

TEST(LangTextsTest, ThreeLanguagesWithTheSameKeysInTableOrder) {
  // Pins the reference list itself: a key removed from both kKeys and the table would still
  // compare equal below.
  ASSERT_EQ(kKeys.size(), 37u);
  // ASSERT and not EXPECT, because the loop indexes the first three entries.
  ASSERT_EQ(LANG_TEXTS.size(), 3u);
  const char* codes[] = {"pt", "en", "es"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(LANG_TEXTS[i].code, codes[i]);
    // Comparing whole vectors checks the order as well as the presence of the keys.
    EXPECT_EQ(LANG_TEXTS[i].texts.keys(), kKeys);
    EXPECT_EQ(LANG_TEXTS[i].texts.lines("terms_lines").size(), 5u);
    EXPECT_EQ(LANG_TEXTS[i].texts.text("empty"), "");
  }
  // An unknown code gives null here, while display_name_for answers the same code with the
  // Portuguese name.
  EXPECT_EQ(find_language(LANG_TEXTS, "fr"), nullptr);
}

// Texts whose blanks, emoji or line breaks are easy to lose; written with escapes so that
// the expectation does not depend on how an editor shows them.
TEST(LangTextsTest, TextsThatAreEasyToGetWrong) {
  // Templates are compared as stored, with nothing filled in, so a renamed placeholder or a
  // changed format such as {speed:.2f} fails as well.
  static const struct {
    const char* code;
    const char* key;
    const char* expected;
  } kCases[] = {
      {"pt", "download_all_done", "\u2705 Todos os arquivos foram baixados com sucesso!"},
      {"en", "download_all_done", "\u2705 All files have been downloaded successfully!"},
      {"es", "download_all_done",
       "\u2705 \u00a1Todos los archivos se han descargado con \u00e9xito!"},
      {"pt", "time_label_template", "Velocidade: {speed:.2f} MB/s  |  Tempo restante: {time}"},
      {"en", "time_label_template", "Speed: {speed:.2f} MB/s  |  Time left: {time}"},
      {"es", "time_label_template", "Velocidad: {speed:.2f} MB/s  |  Tiempo restante: {time}"},
      {"pt", "download_error_msg", "Falha ao baixar {filename}:\n{error}"},
      {"en", "download_error_msg", "Failed to download {filename}:\n{error}"},
      {"es", "download_error_msg", "Error al descargar {filename}:\n{error}"},
      {"en", "progress_total_template", "Total progress: {percent:.0f}%"},
      {"es", "progress_percent_template", "{percent}%"},
      {"pt", "summary_msg_template", "Arquivo instalado em:\n{path}"},
      {"pt", "steps_introducao", "Introdu\u00e7\u00e3o"},
      {"pt", "steps_next_btn", "Avan\u00e7ar"},
      {"pt", "warn_must_accept_terms",
       "Voc\u00ea deve concordar com os termos antes de continuar."},
      {"es", "summary_title", "\u00a1Instalaci\u00f3n completada con \u00e9xito!"},
      {"es", "start_download", "Iniciar Download"},
      {"en", "choose_folder", "Choose folder..."},
      {"pt", "ok", "OK"},
  };
  for (const auto& c : kCases) {
    // Several rows share a key or a language, so both are needed to tell which row failed.
    SCOPED_TRACE(std::string(c.code) + " " + c.key);
    EXPECT_EQ(language(c.code).text(c.key), c.expected);
  }
}

TEST(LangTextsTest, TermsLinesAreFiveNumberedLines) {
  // English is compared in full; the other two languages give one sample line each. Index 1 is the
  // line numbered 2, and index 4 the line numbered 5.
  EXPECT_EQ(language("en").lines("terms_lines"),
            (std::vector<std::string>{"1. This software is licensed, not sold.",
                                      "2. Redistribution without authorization is prohibited.",
                                      "3. Use is restricted to the purchased license.",
                                      "4. Modification or reverse engineering is prohibited.",
                                      "5. Use implies full acceptance of these terms."}));
  EXPECT_EQ(language("pt").lines("terms_lines")[1],
            "2. \u00c9 proibida a redistribui\u00e7\u00e3o sem autoriza\u00e7\u00e3o.");
  EXPECT_EQ(language("es").lines("terms_lines")[4],
            "5. El uso implica la aceptaci\u00f3n total de estos t\u00e9rminos.");
}

class TextMapTest : public ::testing::Test {
 protected:
  // Bound to the table's own map. The tests take copies with without() to get a map that lacks a
  // key, and the table stays as it was for later tests.
  const TextMap& pt = language("pt");
};

TEST_F(TextMapTest, PlainLookupOfAMissingKeyNamesIt) {
  const TextMap lacking = pt.without("welcome");
  EXPECT_FALSE(lacking.contains("welcome"));
  // Caught by hand and not with EXPECT_THROW, because the key held by the exception and its
  // message are checked too.
  try {
    lacking.text("welcome");
    FAIL() << "no MissingTextKey";
  } catch (const MissingTextKey& e) {
    EXPECT_EQ(e.key(), "welcome");
    EXPECT_NE(std::string(e.what()).find("welcome"), std::string::npos) << e.what();
  }
  // A key that was never in the table fails the same way as one taken out.
  EXPECT_THROW(pt.text("no_such_key"), MissingTextKey);
}

TEST_F(TextMapTest, ListAndTextAreNotInterchangeable) {
  // Asking for the wrong kind counts as a missing key: terms_lines is a list, welcome a single
  // text.
  EXPECT_THROW(pt.text("terms_lines"), MissingTextKey);
  EXPECT_THROW(pt.lines("welcome"), MissingTextKey);
  EXPECT_THROW(pt.lines("no_such_key"), MissingTextKey);
  // The same rule holds for the lookup with a fallback, which returns the fallback instead of
  // throwing.
  EXPECT_EQ(pt.text_or("terms_lines", "fallback"), "fallback");
}

TEST_F(TextMapTest, FallbackOnlyWhenTheKeyIsMissing) {
  static const struct {
    const char* key;
    const char* fallback;
  } kCases[] = {
      {"app_title", "Installer"},       {"steps_back_btn", "Voltar"}, {"steps_next_btn", "Next"},
      {"steps_cancel_btn", "Cancelar"}, {"steps_resumo", "Summary"},  {"empty", "not empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    // The rows whose fallback differs from the table give this check its force: steps_next_btn
    // must yield "Avançar" and not "Next". For steps_back_btn both are "Voltar", so that row
    // cannot tell them apart.
    EXPECT_EQ(pt.text_or(c.key, c.fallback), pt.text(c.key));
    EXPECT_EQ(pt.without(c.key).text_or(c.key, c.fallback), c.fallback);
  }
}

TEST_F(TextMapTest, WithoutDropsOneKeyAndKeepsTheOrder) {
  std::vector<std::string> expected = kKeys;
  // Index 7 is steps_back_btn, a key from the middle, so a wrong order on either side of the gap
  // would show.
  expected.erase(expected.begin() + 7);
  EXPECT_EQ(pt.without(kKeys[7]).keys(), expected);
  // Removing a key that is not there is no error and changes nothing.
  EXPECT_EQ(pt.without("no_such_key").keys(), kKeys);
  EXPECT_EQ(pt.without("terms_lines").text("welcome"), pt.text("welcome"));
}

TEST(TextMapConstructionTest, RepeatedKeyIsRefused) {
  // The two "a" entries have "b" between them, so a check of neighbouring entries alone would not
  // find the repeat.
  EXPECT_THROW(TextMap({{"a", std::string("1")}, {"b", std::string("2")}, {"a", std::string("3")}}),
               std::invalid_argument);
}

TEST(CurrentLanguageTest, StartsInPortugueseWhateverCameBefore) {
  // Moves both globals away from Portuguese first; otherwise the test could pass on values left
  // from start-up.
  lang = "en";
  T.store(&language("en"));
  init_language();
  EXPECT_EQ(lang, "pt");
  // The table's own map, not a copy: a language switch compares against these.
  EXPECT_EQ(T.load(), &LANG_TEXTS[0].texts);
  EXPECT_EQ(T.load()->text("steps_back_btn"), "Voltar");
}

// Each flag is two regional indicator characters: U+1F1E7 and U+1F1F7 stand for B and R and are
// drawn as one flag.
const char kPortuguese[] = "Portugu\u00eas \U0001F1E7\U0001F1F7";
const char kEnglish[] = "English \U0001F1FA\U0001F1F8";
const char kSpanish[] = "Espa\u00f1ol \U0001F1EA\U0001F1F8";

TEST(DisplayNameTest, ChooserListInLanguageOrder) {
  // A vector of pairs, so the order is part of the expectation; it is the order of LANG_TEXTS.
  EXPECT_EQ(make_display_map(), (std::vector<std::pair<std::string, std::string>>{
                                    {"pt", kPortuguese}, {"en", kEnglish}, {"es", kSpanish}}));
}

// A code outside the table gets the Portuguese name, so the chooser has something to show.
TEST(DisplayNameTest, CodeToName) {
  static const struct {
    const char* code;
    const char* name;
  } kCases[] = {
      {"pt", kPortuguese}, {"en", kEnglish},  {"es", kSpanish},
      {"fr", kPortuguese}, {"", kPortuguese},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(display_name_for(c.code), c.name);
  }
}

// The match is on the exact text, without trimming or folding case. Whatever does not match
// becomes "pt", even where the language meant is plain, as with "English" lacking its flag.
TEST(DisplayNameTest, NameToCode) {
  static const struct {
    const char* name;
    const char* code;
  } kCases[] = {
      {kEnglish, "en"},
      {kSpanish, "es"},
      {kPortuguese, "pt"},
      {"English", "pt"},                             // the flag is part of the name
      {"english \U0001F1FA\U0001F1F8", "pt"},        // so is the case
      {"Espa\u00f1ol \U0001F1EA\U0001F1F8 ", "pt"},  // and a trailing blank
      {"", "pt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_for_display_name(c.name), c.code);
  }
}

}  // namespace
}  // namespace corvalen
