/*
 * Turns constant tables of texts into one immutable TextMap per language and keeps track of the
 * language in use. The tables hold a row per key and a column per language; make_lang_texts cuts
 * them into maps by column when LANG_TEXTS is initialised. init_language then points `lang` and T
 * at Portuguese, and the wizard's methods read their texts through T. T is null until then, so it
 * has to run before a window is built. Since T points into LANG_TEXTS, switching language swaps
 * one pointer, and references taken from the previous map stay valid.
 */
#include "wizard/text_table.h"

#include <algorithm>
#include <array>

namespace corvalen {
namespace {

// The position of a code is its column number in kRows and its outer index in kTermsLines.
// Reordering the codes means reordering both tables as well.
constexpr std::array<std::string_view, 3> kCodes = {"pt", "en", "es"};

// Shared by the table row and make_text_map, so the one key that holds a list cannot be spelled
// differently in the two places.
constexpr std::string_view kTermsKey = "terms_lines";

// One row a key, one column a language (kCodes order); the row of kTermsKey holds no
// texts of its own, its lines are in kTermsLines.
struct TextRow {
  std::string_view key;
  std::array<std::string_view, 3> texts;
};

// Texts in braces use the syntax of fill_template: {name}, {name:.0f} or {name:.2f}; another
// format makes it throw. Names inside braces must be the same in the three columns, since one set
// of arguments serves whichever language is current. A row with fewer than three texts still
// compiles and leaves the rest empty.
constexpr TextRow kRows[] = {
    {"app_title", {"Corvalen Setup", "Corvalen Setup", "Corvalen Setup"}},
    {"steps_introducao", {"Introdução", "Introduction", "Introducción"}},
    {"steps_condicoes", {"Condições", "Terms", "Condiciones"}},
    {"steps_destino", {"Destino", "Destination", "Destino"}},
    {"steps_download", {"Download", "Download", "Descarga"}},
    {"steps_instalacao", {"Instalação", "Installation", "Instalación"}},
    {"steps_resumo", {"Resumo", "Summary", "Resumen"}},
    {"steps_back_btn", {"Voltar", "Back", "Regresar"}},
    {"steps_next_btn", {"Avançar", "Next", "Siguiente"}},
    {"steps_cancel_btn", {"Cancelar", "Cancel", "Cancelar"}},
    {"welcome",
     {"Bem-vindo ao instalador da Corvalen Pro v1.0", "Welcome to the Corvalen Pro v1.0 installer",
      "Bienvenido al instalador de Corvalen Pro v1.0"}},
    {"terms_title", {"Condições de Uso", "Terms of Use", "Condiciones de uso"}},
    {kTermsKey, {}},
    {"agree_terms",
     {"Concordo com os termos de uso", "I agree to the terms of use",
      "Acepto los términos de uso"}},
    {"destination_label",
     {"Destino de instalação:", "Installation destination:", "Destino de instalación:"}},
    {"choose_folder", {"Escolher pasta...", "Choose folder...", "Elegir carpeta..."}},
    {"download_title",
     {"Baixando arquivos da biblioteca", "Downloading library files",
      "Descargando archivos de la biblioteca"}},
    {"download_ready",
     {"Pronto para iniciar o download.", "Ready to start the download.",
      "Listo para iniciar la descarga."}},
    {"start_download", {"Iniciar Download", "Start Download", "Iniciar Download"}},
    {"progress_total_template",
     {"Progresso total: {percent:.0f}%", "Total progress: {percent:.0f}%",
      "Progreso total: {percent:.0f}%"}},
    {"progress_percent_template", {"{percent}%", "{percent}%", "{percent}%"}},
    {"time_label_template",
     {"Velocidade: {speed:.2f} MB/s  |  Tempo restante: {time}",
      "Speed: {speed:.2f} MB/s  |  Time left: {time}",
      "Velocidad: {speed:.2f} MB/s  |  Tiempo restante: {time}"}},
    {"download_all_done",
     {"✅ Todos os arquivos foram baixados com sucesso!",
      "✅ All files have been downloaded successfully!",
      "✅ ¡Todos los archivos se han descargado con éxito!"}},
    {"download_error_title", {"Erro de download", "Download error", "Error de descarga"}},
    {"download_error_msg",
     {"Falha ao baixar {filename}:\n{error}", "Failed to download {filename}:\n{error}",
      "Error al descargar {filename}:\n{error}"}},
    {"invalid_file_title", {"Arquivo inválido", "Invalid file", "Archivo inválido"}},
    {"installing_label",
     {"Instalando arquivos...", "Installing files...", "Instalando archivos..."}},
    {"summary_title",
     {"Instalação concluída com sucesso!", "Installation completed successfully!",
      "¡Instalación completada con éxito!"}},
    {"summary_msg_template",
     {"Arquivo instalado em:\n{path}", "Installed at:\n{path}", "Instalado en:\n{path}"}},
    {"warn_title", {"Aviso", "Warning", "Aviso"}},
    {"warn_select_install_folder",
     {"Selecione primeiro a pasta de instalação.", "Please select the installation folder first.",
      "Seleccione primero la carpeta de instalación."}},
    {"warn_must_accept_terms",
     {"Você deve concordar com os termos antes de continuar.",
      "You must agree to the terms before continuing.",
      "Debe aceptar los términos antes de continuar."}},
    {"info_completed_title", {"Concluído", "Completed", "Completado"}},
    {"info_all_files_downloaded",
     {"Todos os arquivos foram baixados com sucesso!",
      "All files have been downloaded successfully!",
      "¡Todos los archivos se han descargado con éxito!"}},
    {"ok", {"OK", "OK", "OK"}},
    {"close", {"Fechar", "Close", "Cerrar"}},
    {"empty", {"", "", ""}},
};

// The outer index is the language column, the inner one the line. The size is fixed at five, so a
// sixth line needs the type changed, and a language given only four would show an empty last line.
constexpr std::array<std::array<std::string_view, 5>, 3> kTermsLines = {{
    {"1. Este software é licenciado, não vendido.",
     "2. É proibida a redistribuição sem autorização.",
     "3. O uso é restrito à licença adquirida.",
     "4. A modificação ou engenharia reversa é proibida.",
     "5. O uso implica na aceitação total destes termos."},
    {"1. This software is licensed, not sold.",
     "2. Redistribution without authorization is prohibited.",
     "3. Use is restricted to the purchased license.",
     "4. Modification or reverse engineering is prohibited.",
     "5. Use implies full acceptance of these terms."},
    {"1. Este software está licenciado, no vendido.",
     "2. Está prohibida la redistribución sin autorización.",
     "3. El uso está restringido a la licencia adquirida.",
     "4. La modificación o ingeniería inversa está prohibida.",
     "5. El uso implica la aceptación total de estos términos."},
}};

// The flags are pairs of regional indicator letters: BR, US, ES.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDisplayNames = {{
    {"pt", "Português 🇧🇷"},
    {"en", "English 🇺🇸"},
    {"es", "Español 🇪🇸"},
}};

// Takes one column out of the table and copies it into owned strings. For column 1,
// "steps_back_btn" becomes "Back" and the terms key becomes the list of five English lines.
// `column` must be below 3; it is not checked.
TextMap make_text_map(size_t column) {
  std::vector<std::pair<std::string, TextValue>> entries;
  entries.reserve(std::size(kRows));
  for (const TextRow& row : kRows) {
    // This row's own texts are empty. Storing a list here is what makes lines() work for the key
    // and text() throw for it.
    if (row.key == kTermsKey) {
      const auto& lines = kTermsLines[column];
      entries.emplace_back(std::string(row.key),
                           std::vector<std::string>(lines.begin(), lines.end()));
    } else {
      entries.emplace_back(std::string(row.key), std::string(row.texts[column]));
    }
  }
  return TextMap(std::move(entries));
}

}  // namespace

// The key is copied because the view passed in may not live as long as the exception.
MissingTextKey::MissingTextKey(std::string_view key)
    : std::runtime_error("missing text key: " + std::string(key)), key_(key) {}

TextMap::TextMap(std::vector<std::pair<std::string, TextValue>> entries)
    : entries_(std::move(entries)) {
  // Compares each key with those before it: 666 comparisons for 37 keys, done once per map.
  // LANG_TEXTS is built during static initialisation, so a duplicate in the table ends the program
  // before main starts.
  for (size_t i = 0; i < entries_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (entries_[i].first == entries_[j].first) {
        throw std::invalid_argument("text key appears twice: " + entries_[i].first);
      }
    }
  }
}

// The pointer leads into entries_ and stays good as long as this map lives, because nothing
// changes the entries after construction.
const TextValue* TextMap::find(std::string_view key) const {
  // 37 short keys: a scan is as fast as a hash here and keeps the table order for free.
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Returns a reference into the map, so no text is copied. For maps in LANG_TEXTS it holds until
// the program exits; for a temporary map, such as the result of without(), it dies with that map.
const std::string& TextMap::text(std::string_view key) const {
  const TextValue* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) throw MissingTextKey(key);
  return std::get<std::string>(*value);
}

// Returns a copy, unlike text(), because the fallback is only a view and there may be no stored
// string to refer to.
std::string TextMap::text_or(std::string_view key, std::string_view fallback) const {
  const TextValue* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) {
    return std::string(fallback);
  }
  return std::get<std::string>(*value);
}

const std::vector<std::string>& TextMap::lines(std::string_view key) const {
  const TextValue* value = find(key);
  if (value == nullptr || !std::holds_alternative<std::vector<std::string>>(*value)) {
    throw MissingTextKey(key);
  }
  return std::get<std::vector<std::string>>(*value);
}

bool TextMap::contains(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> TextMap::keys() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.first);
  return result;
}

// Builds a second map and leaves this one as it was. An unknown key gives a full copy.
TextMap TextMap::without(std::string_view key) const {
  std::vector<std::pair<std::string, TextValue>> kept;
  kept.reserve(entries_.size());
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(kept),
               [key](const auto& entry) { return entry.first != key; });
  return TextMap(std::move(kept));
}

LangTextsTable make_lang_texts() {
  LangTextsTable table;
  table.reserve(kCodes.size());
  // Walks kCodes by index because that index is also the column to cut out.
  for (size_t column = 0; column < kCodes.size(); ++column) {
    table.push_back({std::string(kCodes[column]), make_text_map(column)});
  }
  return table;
}

// The result points into `table`, so the table must outlive it and must not grow or shrink
// meanwhile. LANG_TEXTS is const, which is what lets T keep such a pointer. The match is exact:
// "PT" or "pt-BR" finds nothing.
const TextMap* find_language(const LangTextsTable& table, std::string_view code) {
  for (const LanguageTexts& language : table) {
    if (language.code == code) return &language.texts;
  }
  return nullptr;
}

// Built before main from constants in this file. Static initialisers in other source files must
// not read it, since their order relative to this one is not fixed.
const LangTextsTable LANG_TEXTS = make_lang_texts();
std::string lang;
// Stays null until init_language stores a map, and the wizard's methods dereference it without a
// check.
std::atomic<const TextMap*> T{nullptr};

void init_language() {
  lang = "pt";
  const TextMap* map = find_language(LANG_TEXTS, lang);
  // Checked before T is stored, so T never receives a null pointer here.
  if (map == nullptr) throw std::logic_error("the text table has no language " + lang);
  T.store(map);
}

std::vector<std::pair<std::string, std::string>> make_display_map() {
  std::vector<std::pair<std::string, std::string>> map;
  map.reserve(kDisplayNames.size());
  for (const auto& [code, name] : kDisplayNames) map.emplace_back(code, name);
  return map;
}

// An unknown code falls back to the first row, so Portuguese must stay first in kDisplayNames. The
// same holds for code_for_display_name.
std::string display_name_for(std::string_view code) {
  for (const auto& [c, name] : kDisplayNames) {
    if (c == code) return std::string(name);
  }
  return std::string(kDisplayNames[0].second);
}

// The reverse of display_name_for. The flag is part of the name, so "English" alone does not match
// and gives "pt".
std::string code_for_display_name(std::string_view name) {
  for (const auto& [code, n] : kDisplayNames) {
    if (n == name) return std::string(code);
  }
  return std::string(kDisplayNames[0].first);
}

}  // namespace corvalen
