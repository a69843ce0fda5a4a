/*
 * Exercises geosite lists from file name to match result: how a path becomes a tag, how text is
 * sorted into exact names, suffixes and patterns, how names are matched, and how several files are
 * loaded together. The parsing and matching tests feed text straight to the parser, while the
 * loading tests write real files into a temporary directory. Error tests compare whole messages,
 * except where the text after a fixed prefix is the regex error detail.
 */
#include "routing/geosite.hpp"

#include <gtest/gtest.h>

#include "linear_rule_set.hpp"
#include "temp_dir.hpp"

namespace vorn::routing {
namespace {

GeositeSet parse_ok(std::string_view content) {
  auto set = parse_geosite("t", "t.txt", content);
  if (!set) ADD_FAILURE() << set.error();
  return std::move(set).value();
}

std::string parse_error(std::string_view content) {
  auto set = parse_geosite("t", "t.txt", content);
  // The marker stands in for a message when parsing succeeds, so a missing error shows up as a
  // readable mismatch in the caller's comparison.
  return set ? std::string("<loaded>") : set.error();
}

TEST(GeositeTag, IsTheFileNameUpToItsLastDot) {
  struct Case {
    std::string path;
    std::optional<std::string> tag;
  };
  // The cut is made at the last dot, so `ads.list.txt` keeps `ads.list`, but a dot that starts the
  // name does not count and `.hidden` stays whole. A trailing slash or `/.` is skipped to reach
  // the real name. Paths that end in no usable name, or in one that is not UTF-8, give no tag.
  const Case cases[] = {
      {"lists/ads.txt", "ads"},
      {"lists/ads.list.txt", "ads.list"},
      {"ads", "ads"},
      {"/etc/vorn/cn.dat", "cn"},
      {".hidden", ".hidden"},
      {"lists/.hidden.txt", ".hidden"},
      {"lists/trailing.", "trailing"},
      {"lists/ads.txt/", "ads"},
      {"lists/ads.txt/.", "ads"},
      {"lists/Ads.TXT", "Ads"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"lists/..", std::nullopt},
      {"..", std::nullopt},
      {"lists/\xff\xfe.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(geosite_tag(c.path), c.tag) << c.path;
}

TEST(GeositeParse, SortsLinesIntoExactNamesSuffixesAndPatterns) {
  auto set = parse_ok(
      "# a comment\n"
      "   # an indented comment\n"
      "\n"
      " \t \n"
      "exact:  WWW.Example.COM \n"
      "exact:www.example.com\n"
      "suffix: Ads.Example.NET\n"
      "\xe3\x80\x80 tracker.org \xc2\xa0\n"  // U+3000 and U+00A0 around it
      "EXACT:upper.com\n"
      "suffix:a.bb\n"
      "cc.dd\n"
      "regex:^cdn[0-9]+\\.\n"
      "no-newline-at-end.io");
  // Two `exact:` lines give one name: trimming and lower-casing turn the first into the same text
  // as the second, and the names form a set.
  EXPECT_EQ(set.exact_names().size(), 1u);
  EXPECT_TRUE(set.exact_names().contains("www.example.com"));
  EXPECT_EQ(set.pattern_count(), 1u);
  // Longest first, file order among equal lengths, duplicates kept.
  std::vector<std::string> expected = {"no-newline-at-end.io", "ads.example.net", "exact:upper.com",
                                       "tracker.org",          "cc.dd",           "a.bb"};
  // The lengths run 20, 15, 15, 11, 5, 4, and the tie at 15 keeps file order. `exact:upper.com` is
  // a suffix because the prefix is recognised in lower case only; the whole line is then taken as
  // a plain suffix and lower-cased.
  EXPECT_EQ(set.suffixes(), expected);
}

// If the carriage return were not trimmed, it would become the last character of each stored value
// and no ordinary host name would match.
TEST(GeositeParse, WindowsLineEndsLoadTheSameAsLineFeeds) {
  auto lf = parse_ok("exact:a.com\nsuffix:b.com\nc.com\n");
  auto crlf = parse_ok("exact:a.com\r\nsuffix:b.com\r\nc.com\r\n");
  EXPECT_EQ(crlf.exact_names(), lf.exact_names());
  EXPECT_EQ(crlf.suffixes(), lf.suffixes());
}

TEST(GeositeParse, ErrorsNameTheLineAndTheFault) {
  // Blank, white-space-only and comment lines count for the line number.
  auto regex = parse_error("\n# c\n   \nregex:(unclosed\n");
  EXPECT_TRUE(regex.starts_with("line 4: invalid regex: ")) << regex;
  // Some detail must follow the prefix, but its wording is left open.
  EXPECT_GT(regex.size(), std::string("line 4: invalid regex: ").size());

  // The index counts bytes from the start of the whole text, not of the line: `ok.com` and its
  // line feed take bytes 0 to 6, so the bad byte is at 7.
  EXPECT_EQ(parse_error("ok.com\n\xff\n"), "utf8: invalid utf-8 sequence of 1 bytes from index 7");
  EXPECT_EQ(parse_error("a\xe2\x82"), "utf8: incomplete utf-8 byte sequence from index 1");
  // The first two bytes start a valid three-byte sequence that `z` breaks, so the error covers 2
  // bytes. In the case before, the text ends at that point and the sequence is called incomplete
  // instead.
  EXPECT_EQ(parse_error("a\xe2\x82z"), "utf8: invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(parse_error("\xed\xa0\x80"), "utf8: invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(parse_error("\xc0\xaf"), "utf8: invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

TEST(GeositeMatch, FollowsTheSuffixExactAndPatternRules) {
  auto set = parse_ok(
      "example.com\n"
      "suffix:dotted.net.\n"
      "exact:only.org\n"
      "EXACT:upper.io\n"
      "exact:\n"
      "regex:^ads[0-9]+\\.\n"
      "regex:track\n"
      "regex:Tracker\n");
  struct Case {
    const char* name;
    bool match;
  };
  // Trailing dots are ignored for suffixes, so `dotted.net.` in the list matches `dotted.net`, but
  // exact names are compared as they stand and `only.org.` fails. The bare `exact:` line stores an
  // empty name, which is why the empty query matches. Patterns search anywhere unless anchored:
  // `track` finds `mytracker.net`, while `^ads` rejects `xads12.org`.
  const Case cases[] = {
      {"example.com", true},
      {"www.example.com", true},
      {"a.b.example.com", true},
      {"example.com.", true},
      {"www.example.com..", true},
      {"notexample.com", false},
      {"example.co", false},
      {"com", false},
      {"dotted.net", true},
      {"x.dotted.net.", true},
      {"only.org", true},
      {"www.only.org", false},
      {"only.org.", false},
      {"", true},
      {"upper.io", false},
      {"exact:upper.io", true},
      {"ads12.example.org", true},
      {"xads12.org", false},
      {"mytracker.net", true},
      {"tracker", true},
      {"tr4ck", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.matches(c.name), c.match) << c.name;
    // The linear reference is held to the same table, so it cannot drift together with the real
    // matcher unnoticed.
    EXPECT_EQ(testing::linear_geosite_matches(set, c.name), c.match) << c.name;
  }
}

TEST(GeositeLoad, ReadsFilesInOrderWithTagsFromTheirNames) {
  vorn::test::TempDir dir;
  std::vector<std::string> paths = {dir.write("ads.txt", "ads.example\n"), dir.write("cn.list.txt", "cn\n")};
  auto sets = load_geosite_sets(paths);
  ASSERT_TRUE(sets) << sets.error().message;
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].tag(), "ads");
  EXPECT_EQ((*sets)[0].path(), paths[0]);
  EXPECT_EQ((*sets)[1].tag(), "cn.list");
  EXPECT_TRUE((*sets)[1].matches("www.cn"));
}

TEST(GeositeLoad, FirstFailureNamesItsFile) {
  vorn::test::TempDir dir;
  // The subdirectories let two files share a stem, which is what makes their tags collide. They
  // also provide `x` as a folder to be passed where a file is expected.
  auto a1 = dir.write("x/a.txt", "a\n");
  auto b1 = dir.write("y/b.txt", "b\n");
  auto b2 = dir.write("z/b.txt", "b\n");
  auto a2 = dir.write("w/a.txt", "a\n");
  auto bad = dir.write("bad.txt", "regex:[\n");
  auto missing = dir.path("missing.txt");

  struct Case {
    std::vector<std::string> paths;
    std::string path;
    std::string message;
  };
  // Each system's own words for reading a folder as a file.
#ifdef _WIN32
  const std::string kReadDirectoryText = "read: Permission denied";
#else
  const std::string kReadDirectoryText = "read: Is a directory";
#endif
  const Case cases[] = {
      {{a1, missing}, missing, "read: No such file or directory"},
      {{a1, dir.path("x")}, dir.path("x"), kReadDirectoryText},
      {{a1, bad}, bad, ""},
      {{dir.path("lists/..")}, dir.path("lists/.."), "filename does not have a UTF-8 stem"},
      // Same stem in two directories: reported against the later file.
      {{b1, b2}, b2, "duplicate tag `b`"},
      // Pairs are compared earlier against later: a1 is paired with a2
      // before b1 with b2.
      {{a1, b1, b2, a2}, a2, "duplicate tag `a`"},
      // Every file is read before tags are compared.
      {{b1, b2, missing}, missing, "read: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto sets = load_geosite_sets(c.paths);
    ASSERT_FALSE(sets) << c.path;
    EXPECT_EQ(sets.error().path, c.path);
    // An empty expected message marks the case whose text ends in regex error detail, so only its
    // prefix is compared.
    if (c.message.empty())
      EXPECT_TRUE(sets.error().message.starts_with("line 1: invalid regex: ")) << sets.error().message;
    else EXPECT_EQ(sets.error().message, c.message);
  }
}

}  // namespace
}  // namespace vorn::routing
