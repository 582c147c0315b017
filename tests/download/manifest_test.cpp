/*
 * Holds the fixed download manifest to its rules: the order of entries, how each address follows
 * from its name, and which characters names may contain. Many checks go through positions_where,
 * which turns a condition into a list of positions, so a failure shows which entries differ. The
 * expected counts and positions depend on one another, so adding, removing or moving an entry
 * means updating them together.
 */
#include "download/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace corvalen {
namespace {

bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }

// Positions counted from 1, as the download page and its tests count them.
std::vector<int> positions_where(const std::function<bool(const ManifestEntry&)>& pred) {
  // Filled in scanning order, so the result is ascending and can be compared directly with a
  // written list.
  std::vector<int> found;
  for (size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
    if (pred(DOWNLOAD_FILES[i])) found.push_back(static_cast<int>(i) + 1);
  }
  return found;
}

// The name goes in unencoded, blanks included, because that is how the manifest stores addresses.
std::string storage_address(std::string_view path_name) {
  return "https://" + std::string(OBJECT_STORAGE_HOST) + "/" + std::string(path_name);
}

TEST(ManifestTest, RootFilesComeFirst) {
  const std::vector<std::string> expected = {"Corvalen Pro.nicnt", "Corvalen Pro_info.nkc",
                                             "Corvalen Pro_info.nkr", "Wallpaper.png"};
  EXPECT_EQ(ROOT_FILES, expected);
  // Fatal on a mismatch, because the loop below indexes the manifest by the root files' positions.
  ASSERT_EQ(DOWNLOAD_FILES.size(), 51u);
  for (size_t i = 0; i < ROOT_FILES.size(); ++i) EXPECT_EQ(DOWNLOAD_FILES[i].name, ROOT_FILES[i]);
  EXPECT_EQ(positions_where([](const ManifestEntry& e) { return is_root_file(e.name); }),
            (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManifestTest, EveryAddressFollowsFromItsName) {
  static const std::string kSharePrefix =
      "https://" + std::string(FILE_SHARING_HOST) + "/uc?export=download&id=";
  for (size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
    const ManifestEntry& e = DOWNLOAD_FILES[i];
    const size_t position = i + 1;
    SCOPED_TRACE(std::to_string(position) + " " + e.name);
    // Position 4 is Wallpaper.png, the one entry on the file sharing host. Its address holds an id
    // instead of the name, so only the id's length and characters can be checked.
    if (position == 4) {
      ASSERT_TRUE(e.url.starts_with(kSharePrefix)) << e.url;
      const std::string id = e.url.substr(kSharePrefix.size());
      EXPECT_EQ(id.size(), 33u);
      EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
      })) << id;
    } else if (position >= 45 && position <= 47) {
      // Has to hold before the last four characters are cut off. These three entries are saved as
      // .nkx but requested as .NKX, so the address cannot be built from the name alone.
      ASSERT_TRUE(e.name.ends_with(".nkx"));
      EXPECT_EQ(e.url, storage_address(e.name.substr(0, e.name.size() - 4) + ".NKX"));
    } else {
      EXPECT_EQ(e.url, storage_address(e.name));
    }
  }
  // Positions 27, 42 and 43 have the capitals in their names too; 45 to 47 have them only in the
  // address.
  EXPECT_EQ(positions_where([](const ManifestEntry& e) { return e.url.ends_with(".NKX"); }),
            (std::vector<int>{27, 42, 43, 45, 46, 47}));
}

TEST(ManifestTest, SampleExtensions) {
  EXPECT_EQ(positions_where([](const ManifestEntry& e) { return e.name.ends_with(".NKX"); }),
            (std::vector<int>{27, 42, 43}));
  // Together with the three above this makes 47 samples, and the four root files bring the total
  // to 51.
  EXPECT_EQ(positions_where([](const ManifestEntry& e) { return e.name.ends_with(".nkx"); }).size(),
            44u);
  // Every sample has one of the two; no root file has either.
  EXPECT_EQ(positions_where([](const ManifestEntry& e) {
              return !e.name.ends_with(".nkx") && !e.name.ends_with(".NKX");
            }),
            (std::vector<int>{1, 2, 3, 4}));
}

TEST(ManifestTest, NameCharactersAndLengths) {
  for (const ManifestEntry& e : DOWNLOAD_FILES) {
    SCOPED_TRACE(e.name);
    EXPECT_LE(e.name.size(), 28u);
    // The unsigned char parameter matters: isalnum is undefined for negative values, which a plain
    // char can hold. A slash is not accepted, as it would turn a name into a path with folders.
    EXPECT_TRUE(std::all_of(e.name.begin(), e.name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == ' ' || c == '.' || c == '_' || c == '(' || c == ')';
    }));
  }
  const std::vector<int> blanks =
      positions_where([](const ManifestEntry& e) { return has(e.name, ' '); });
  EXPECT_EQ(blanks.size(), 35u);
  // The first three root files contain a blank, while Wallpaper.png at position 4 does not.
  EXPECT_EQ(std::vector<int>(blanks.begin(), blanks.begin() + 3), (std::vector<int>{1, 2, 3}));
  const std::vector<int> underscores =
      positions_where([](const ManifestEntry& e) { return has(e.name, '_'); });
  EXPECT_EQ(underscores.size(), 15u);
  EXPECT_EQ(std::vector<int>(underscores.begin(), underscores.begin() + 2),
            (std::vector<int>{2, 3}));
  EXPECT_EQ(
      positions_where([](const ManifestEntry& e) { return has(e.name, '(') || has(e.name, ')'); }),
      (std::vector<int>{48, 49}));
  // Of the two names with parentheses, just one also has a blank, so both spellings of such names
  // occur.
  EXPECT_EQ(positions_where([](const ManifestEntry& e) {
              return has(e.name, '(') && has(e.name, ' ');
            }).size(),
            1u);
}

// Two names that differ only in case would be one file on a case-insensitive disk.
TEST(ManifestTest, NamesDifferIgnoringCase) {
  std::set<std::string> folded;
  for (const ManifestEntry& e : DOWNLOAD_FILES) {
    std::string lower = e.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // insert reports false when the folded name is already present: "A.NKX" and "A.nkx" would both
    // become "a.nkx".
    EXPECT_TRUE(folded.insert(lower).second) << e.name;
  }
}

// Near misses must fail: another case, a trailing blank, a missing extension and the empty name.
TEST(IsRootFileTest, ExactComparison) {
  static const struct {
    const char* name;
    bool root;
  } kCases[] = {
      {"Corvalen Pro.nicnt", true},
      {"Wallpaper.png", true},
      {"wallpaper.png", false},
      {"Wallpaper.png ", false},
      {"Corvalen Pro", false},
      {"Celesta.nkx", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_root_file(c.name), c.root);
  }
}

}  // namespace
}  // namespace corvalen
