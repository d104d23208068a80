#include <gtest/gtest.h>

#include <string>

#include "main/folders.h"

namespace {

using qmain::PathRules;

struct Case {
  const char* s1;
  const char* s2;
  bool overlap;
};

void ExpectCases(const std::vector<Case>& cases, PathRules rules) {
  for (const Case& c : cases) {
    EXPECT_EQ(qmain::contains(c.s1, c.s2, rules), c.overlap) << "\"" << c.s1 << "\" vs \"" << c.s2 << "\"";
  }
}

TEST(FoldersContains, WindowsRules) {
  ExpectCases(
      {
          {"C:\\Data", "c:\\data", true},
          {"C:\\Data", "C:\\Data\\Photos", true},
          {"C:\\Data\\Photos", "C:\\Data", true},
          {"C:\\Data", "C:\\Database", false},
          {"C:\\Data", "D:\\Data", false},
          {"C:\\", "C:\\Data", true},
          {"C:\\Data\\", "C:\\Data", true},
          {"C:\\Data", "C:\\Data\\..cache", false},
          {"C:/Data", "C:\\Data\\Photos", true},    // either separator
          {"C:Data", "C:\\Data\\Photos", false},    // drive-relative against rooted
          {"\\\\srv\\share", "\\\\srv\\share\\x", true},
          {"\\\\srv\\share", "\\\\srv\\other\\x", false},
          {"\\\\SRV\\Share\\", "\\\\srv\\share", true},
          {"C:\\Data\\..\\Music\\Rock\\Live", "C:\\music", true},
          {"./c:", "./c:/x", true},                 // a folder named "c:", not a drive
          {"./c:", "c:\\x", false},
      },
      PathRules::Windows);
}

TEST(FoldersContains, LinuxRules) {
  ExpectCases(
      {
          {"/home/a", "/home/a/b", true},
          {"/home/a/b", "/home/a", true},
          {"/home/a", "/home/ab", false},
          {"/home/ab", "/home/a", false},
          {"/", "/x", true},
          {"/", "/", true},
          {"/home/a/", "/home/a", true},
          {"/home//a///", "/home/a/b/cd/", true},
          {"/home/a/./b", "/home/a/b", true},
          {"/home/a/../b", "/home/b/c/d/e", true},  // ".." cancels the element before it
          {"/home/a/..", "/home/xyz/w", true},
          {"/..", "/xyz", true},                 // dropped at the root
          {"/home/a", "/home/a/..b", false},     // a name that begins with two dots
          {"/home/a", "/home/b", false},
          {"a", "a/b", true},                    // relative paths
          {"a", "/a/b", false},                  // relative against rooted
          {"../a", "a", false},
          {"../a", "../a/b", true},
          {".", "x", true},
          {"/home/A", "/home/a/b", true},        // lower-cased before the test
          {"/home/\xC3\x84" "b", "/home/\xC3\xA4" "b/c", true},  // Ä and ä
          {"/home/a\\b", "/home/a", false},      // backslash is part of a name here
          {"/x/\xFF", "/x/\xFE", false},         // bytes that are not UTF-8 stay distinct
          {"/x/\xFF", "/x/\xFF/y", true},
          // The shorter text is the base, cleaned or not; on equal lengths the first.
          {"/home/a/..", "/home/x", false},
          {"/a/..", "/a/bc", true},
          {"/a/bc", "/a/..", false},
      },
      PathRules::Posix);
}

TEST(FoldersContains, HostRulesArePosix) {
  EXPECT_EQ(qmain::HostRules(), PathRules::Posix);
  EXPECT_TRUE(qmain::contains("/srv/data", "/srv/data/x"));
  EXPECT_FALSE(qmain::contains("C:\\Data", "C:\\Data\\Photos"));  // one name each on Linux
}

TEST(FoldersContains, CleanPath) {
  struct Row {
    const char* in;
    PathRules rules;
    const char* out;
  };
  const Row rows[] = {
      {"", PathRules::Posix, "."},
      {"/", PathRules::Posix, "/"},
      {"//a//b/./../c/", PathRules::Posix, "/a/c"},
      {"/../..", PathRules::Posix, "/"},
      {"../../a", PathRules::Posix, "../../a"},
      {"a/../..", PathRules::Posix, ".."},
      {"a/..", PathRules::Posix, "."},
      {"C:", PathRules::Windows, "C:."},
      {"C:/a/b\\..", PathRules::Windows, "C:\\a"},
      {"C:\\..", PathRules::Windows, "C:\\"},
      {"//srv/share/x/", PathRules::Windows, "\\\\srv\\share\\x"},
      {"./c:/x", PathRules::Windows, ".\\c:\\x"},  // a name, not a drive: stays one
      {"a/../c:", PathRules::Windows, ".\\c:"},
      {"./c:", PathRules::Posix, "c:"},
  };
  for (const Row& r : rows) EXPECT_EQ(qmain::CleanPath(r.in, r.rules), r.out) << r.in;
}

}  // namespace
