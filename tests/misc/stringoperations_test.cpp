/*
 * Checks the bounded string helpers, the ASCII-only case folding, and the clock and sleep helpers
 * against fixed inputs. Each test calls the helpers directly with literal arguments. The only
 * state shared between tests is the C locale, which one test changes and then sets back.
 */
#include "misc/stringoperations.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "misc/systemtools.h"

namespace zmr {
namespace {

TEST(StringOperations, BoundedCopiesReportCuts) {
  char buf[4];
  // A four-byte buffer holds three characters and the terminator; the return is always the full
  // source length, so 6 against a size of 4 tells the caller the copy was cut.
  EXPECT_EQ(zmr::strlcpy(buf, "abcdef", sizeof buf), 6u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(zmr::strlcpy(buf, "ab", sizeof buf), 2u);
  EXPECT_STREQ(buf, "ab");
  buf[0] = 'x';
  EXPECT_EQ(zmr::strlcpy(buf, "ab", 0), 2u);
  EXPECT_EQ(buf[0], 'x');  // size 0 writes nothing

  char cat[6] = "ab";
  EXPECT_EQ(zmr::strlcat(cat, "cd", sizeof cat), 4u);
  EXPECT_STREQ(cat, "abcd");
  // Appending three characters to the four already there needs eight bytes with the terminator;
  // six are given, so only "e" fits, and the return of 4+3=7 reports the cut.
  EXPECT_EQ(zmr::strlcat(cat, "efg", sizeof cat), 7u);
  EXPECT_STREQ(cat, "abcde");
  char full[3] = {'a', 'b', 'c'};  // no NUL within size
  // With no terminator inside the size, the existing length counts as the size, 3, so the return
  // is 3+2=5 and nothing is written.
  EXPECT_EQ(zmr::strlcat(full, "xy", sizeof full), 5u);
  EXPECT_EQ(full[2], 'c');
}

TEST(StringOperations, BoundedSearch) {
  struct {
    const char *text, *needle;
    int limit;
    int pos;  // -1: no match
  } cases[] = {
      {"abcd", "cd", 4, 2}, {"abcd", "cd", 3, -1}, {"ab", "abc", 2, -1},
      {"abcd", "", 0, 0},   {"abcd", "a", -1, -1}, {"ab", "b", 100, 1},  // limit beyond the text
  };
  for (const auto& c : cases) {
    // The limit bounds how far into the text a match may end: "cd" with limit 3 would end past it,
    // a negative limit finds nothing, an empty needle matches at the start, and a limit past the
    // text stops at its end.
    const char* got = zmr::strnstr(c.text, c.needle, c.limit);
    if (c.pos < 0) {
      EXPECT_EQ(got, nullptr) << c.text << "/" << c.needle << "/" << c.limit;
    } else {
      EXPECT_EQ(got, c.text + c.pos) << c.text << "/" << c.needle << "/" << c.limit;
    }
  }
}

TEST(StringOperations, CaseInsensitiveComparisonIsAsciiOnly) {
  EXPECT_EQ(zmr::stricmp("Content-Length", "content-length"), 0);
  EXPECT_LT(zmr::stricmp("abc", "abcd"), 0);
  EXPECT_GT(zmr::stricmp("abcd", "abc"), 0);
  EXPECT_EQ(zmr::stricmp("", ""), 0);
  EXPECT_EQ(zmr::strincmp("abcX", "ABCY", 3), 0);
  EXPECT_NE(zmr::strincmp("abcX", "ABCY", 4), 0);
  EXPECT_EQ(zmr::strincmp("a", "b", 0), 0);

  // A Latin-1 locale would fold 0xC4 and 0xE4; the library must not.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_NE(zmr::stricmp("\xc4", "\xe4"), 0);
  std::string lower;
  EXPECT_EQ(tolowercase("AbC\xc4\xff", lower), 0);
  EXPECT_EQ(lower, "abc\xc4\xff");
  // A null input returns an error code instead of producing output.
  EXPECT_EQ(tolowercase(nullptr, lower), 27001);
  std::setlocale(LC_CTYPE, "C");
}

TEST(SystemTools, ClockConversionAndSleep) {
  int64_t now = getcurrenttimemillis();
  EXPECT_GT(now, 1700000000000LL);
  // 365 days of seconds from the epoch land on day 0 of the following year, and tm_year counts
  // from 1900, hence 71.
  time_t t = 86400 * 365;
  struct tm tm;
  ASSERT_NE(gmtime_safe(&t, &tm), nullptr);
  EXPECT_EQ(tm.tm_year, 71);
  EXPECT_EQ(tm.tm_yday, 0);
  int64_t before = monotonicmillis();
  // Zero and negative sleeps return at once; the 50 ms bound only leaves room for scheduling.
  msleep(0);
  msleep(-5);
  EXPECT_LT(monotonicmillis() - before, 50);
  msleep(20);
  EXPECT_GE(monotonicmillis() - before, 19);
}

}  // namespace
}  // namespace zmr
