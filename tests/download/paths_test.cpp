/*
 * Checks how paths are joined and cut as plain text; the folders named need not exist.
 */
#include "download/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace corvalen {
namespace {

// A slash is added only after a non-empty left part that lacks one. An empty left part adds none,
// since "/x" would point to the root; an empty right part leaves "/a/".
TEST(JoinPathTest, OneSeparatorBetweenParts) {
  static const struct {
    const char* a;
    const char* b;
    const char* expected;
  } kCases[] = {
      {"/home/ana", "Corvalen Pro", "/home/ana/Corvalen Pro"},
      {"/home/ana/", "Corvalen Pro", "/home/ana/Corvalen Pro"},  // chosen folder ending in "/"
      {"/", "Corvalen Pro", "/Corvalen Pro"},
      {"relative", "x", "relative/x"},
      {"", "x", "x"},
      {"/a", "", "/a/"},
      {"/a b [x] {y}", "Pad Warm (Soft).nkx", "/a b [x] {y}/Pad Warm (Soft).nkx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(join_path(c.a, c.b), c.expected);
  }
}

TEST(JoinPathTest, ManyParts) {
  const std::string destination = "/media/disk/";
  // The trailing slash of the first part is reused, not doubled.
  EXPECT_EQ(join_path(destination, "Corvalen Pro", "Samples", "Celesta.nkx"),
            "/media/disk/Corvalen Pro/Samples/Celesta.nkx");
  EXPECT_EQ(join_path("/d", "Corvalen Pro", "Instruments"), "/d/Corvalen Pro/Instruments");
}

// A run of slashes before the last component goes with it, so "/d//file" gives "/d", but leading
// slashes with nothing before them stay: "//file" gives "//".
TEST(ParentPathTest, DropsTheLastComponent) {
  static const struct {
    const char* path;
    const char* expected;
  } kCases[] = {
      {"/d/Corvalen Pro/Samples/Celesta.nkx", "/d/Corvalen Pro/Samples"},
      {"/d/Corvalen Pro/Wallpaper.png", "/d/Corvalen Pro"},
      {"/d/Corvalen Pro/", "/d/Corvalen Pro"},
      {"/d//file", "/d"},
      {"/file", "/"},
      {"//file", "//"},
      {"/", "/"},
      {"file", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_path(c.path), c.expected);
  }
}

}  // namespace
}  // namespace corvalen
