// The wizard's fixed texts in its three languages, the current language and the language
// names of the chooser. The tables are immutable and safe to read from any thread; `lang`
// is UI thread only, `T` may be loaded anywhere.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvalen {

// A text map value is one text, or the list of lines of `terms_lines`.
using TextValue = std::variant<std::string, std::vector<std::string>>;

class MissingTextKey : public std::runtime_error {
 public:
  explicit MissingTextKey(std::string_view key);
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One language: its keys in table order. Immutable after construction.
class TextMap {
 public:
  // Throws std::invalid_argument when a key appears twice.
  explicit TextMap(std::vector<std::pair<std::string, TextValue>> entries);

  // Plain lookup; throws MissingTextKey also when the key holds a list.
  const std::string& text(std::string_view key) const;
  // Never throws: the fallback stands in for a missing key or a list value.
  std::string text_or(std::string_view key, std::string_view fallback) const;
  // For `terms_lines`; throws MissingTextKey also when the key holds one text.
  const std::vector<std::string>& lines(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;
  TextMap without(std::string_view key) const;

 private:
  const TextValue* find(std::string_view key) const;

  std::vector<std::pair<std::string, TextValue>> entries_;
};

struct LanguageTexts {
  std::string code;
  TextMap texts;
};
using LangTextsTable = std::vector<LanguageTexts>;  // "pt", "en", "es" in this order

LangTextsTable make_lang_texts();
// nullptr when the table has no such language.
const TextMap* find_language(const LangTextsTable& table, std::string_view code);

extern const LangTextsTable LANG_TEXTS;
extern std::string lang;               // UI thread only
extern std::atomic<const TextMap*> T;  // points into LANG_TEXTS; swapped whole by a language switch
// Start-up: lang = "pt" and T = its map, whatever the system's language.
void init_language();

// The chooser's names are the same in every language, so they live outside LANG_TEXTS.
std::vector<std::pair<std::string, std::string>> make_display_map();  // code -> name, pt, en, es
std::string display_name_for(std::string_view code);       // Portuguese's name for an unknown code
std::string code_for_display_name(std::string_view name);  // "pt" for an unknown name

}  // namespace corvalen
