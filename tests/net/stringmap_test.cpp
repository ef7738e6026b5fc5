/*
 * Tests stringmap, an ordered list of elements whose key or value may each be absent. A map is
 * built from a first pair and grown with addelement, or parsed from form text by createstringmap.
 * It can be rendered url-encoded, as "[k=v]" log text or joined by a separator, and searched by
 * exact key. The cases pin insertion order, duplicate keys, parts left absent when they fail to
 * decode, the skipping of such incomplete elements everywhere, and a round trip from rendering to
 * parsing. The last fixture covers add_infoitem_to_map, which copies a session info item into a
 * map.
 */
#include "net/stringmap.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/sessionstore.h"
#include "support/storesession.h"
#include "store/threadstore.h"

namespace zmr {
namespace {

using Pairs = std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>;

// Copies each element's optional key and value in order, so comparisons also see duplicates and
// absent parts.
Pairs pairsof(const stringmap& m) {
  Pairs out;
  for (const element& e : m.elements) out.emplace_back(e.key, e.value);
  return out;
}

TEST(StringMap, OrderDuplicatesAndCaseSensitiveLookup) {
  stringmap m = createstringmapwithvalues("b", "2");
  ASSERT_EQ(addelement(m, "a", "1"), 0);
  ASSERT_EQ(addelement(m, "b", "3"), 0);
  ASSERT_EQ(addelement(m, "Key", "K"), 0);
  std::string out;
  EXPECT_EQ(tourlencodedstring(&m, out), 0);
  EXPECT_EQ(out, "b=2&a=1&b=3&Key=K");
  // Lookup finds the first element with an equal key: "b" gives "2", not the later "3".
  EXPECT_EQ(getrawelementvalue(&m, "b", out), 0);
  EXPECT_EQ(out, "2");
  // Keys compare case-sensitively, so "key" misses "Key". A missing key, like a null map, gives
  // 41000.
  EXPECT_EQ(getrawelementvalue(&m, "key", out), 41000);
  EXPECT_EQ(getrawelementvalue(nullptr, "b", out), 41000);
  EXPECT_EQ(getelement(&m, "key"), nullptr);
  EXPECT_EQ(*getlastelement(m)->key, "Key");

  // Only the first "b" changes; the log text below still shows the second one as "b=3".
  EXPECT_EQ(updateelement(m, "b", "two"), 0);
  EXPECT_EQ(updateelementkeyandvalue(m, "a", "A", "one"), 0);
  EXPECT_EQ(updateelement(m, "zz", "x"), 41000);
  EXPECT_EQ(updateelementkeyandvalue(m, "zz", "y", "x"), 41000);
  EXPECT_EQ(tologstring(&m, out), 0);
  EXPECT_EQ(out, "[b=two][A=one][b=3][Key=K]");
}

TEST(StringMap, Renderings) {
  stringmap m = createstringmapwithvalues("k", "x y&z=\xe9");
  std::string out;
  EXPECT_EQ(tourlencodedstring(&m, out), 0);
  EXPECT_EQ(out, "k=x+y%26z%3D%E9");
  EXPECT_EQ(tologstring(&m, out), 0);
  EXPECT_EQ(out, "[k=x y&z=\xe9]");
  // getelementvalue gives the value url-encoded, where getrawelementvalue gives it as stored.
  EXPECT_EQ(getelementvalue(&m, "k", out), 0);
  EXPECT_EQ(out, "x+y%26z%3D%E9");

  stringmap two = createstringmapwithvalues("a", "1");
  ASSERT_EQ(addelement(two, "b", "2"), 0);
  struct Case {
    std::string separator, joined;
  } cases[] = {{",", "a=1,b=2"}, {"", "a=1b=2"}, {" | and | ", "a=1 | and | b=2"}};
  for (const Case& c : cases) {
    EXPECT_EQ(tostring(&two, c.separator, out), 0);
    EXPECT_EQ(out, c.joined) << c.separator;
  }
  // Keys may hold any byte: they are encoded too.
  stringmap odd = createstringmapwithvalues("a&b c", "");
  EXPECT_EQ(tourlencodedstring(&odd, out), 0);
  EXPECT_EQ(out, "a%26b+c=");

  // Unary plus turns each captureless lambda into a function pointer so the list has one element
  // type. A null map renders as "" with 0, replacing "junk".
  for (auto render : {+[](std::string& o) { return tologstring(nullptr, o); },
                      +[](std::string& o) { return tostring(nullptr, ",", o); },
                      +[](std::string& o) { return tourlencodedstring(nullptr, o); }}) {
    out = "junk";
    EXPECT_EQ(render(out), 0);
    EXPECT_EQ(out, "");
  }
}

// A key runs to the next '=', so an '&' before it stays in the key ("a&b=c"). A value runs to the
// next '&', so a later '=' stays in the value ("k=a=b"). A part that fails to decode is kept as an
// absent key or value.
TEST(StringMap, ParserTable) {
  struct Case {
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=&=3&c=x%3Dy", {{"a", "1"}, {"b", ""}, {"", "3"}, {"c", "x=y"}}},
      {"a&b=c", {{"a&b", "c"}}},
      {"k=v+w%21", {{"k", "v w!"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k%26=%3D", {{"k&", "="}}},
      {"a=1&", {{"a", "1"}}},
      {"a=1&b", {{"a", "1"}, {"b", ""}}},
      {"noequals", {{"noequals", ""}}},
      {"", {{"", ""}}},
      {"=", {{"", ""}}},
      // Undecodable parts stay absent.
      {"a=%zz&b%0=2&c=%00", {{"a", std::nullopt}, {std::nullopt, "2"}, {"c", std::nullopt}}},
      {"k=100%", {{"k", std::nullopt}}},
  };
  for (const Case& c : cases) {
    stringmap m;
    // With "" and flag 0 the text is parsed as plain form text. Even "" yields one element with
    // empty key and value, while a trailing '&' adds none.
    ASSERT_EQ(createstringmap(c.text, "", 0, m), 0) << c.text;
    EXPECT_EQ(pairsof(m), c.pairs) << c.text;
  }
}

TEST(StringMap, IncompleteElementsAreSkippedEverywhere) {
  stringmap m;
  // The parser keeps the elements with an undecodable key or value, but every rendering and lookup
  // passes over them, so "x" is not found.
  ASSERT_EQ(createstringmap("x=%zz&a=1&b%g=2&c=3", "", 0, m), 0);
  std::string out;
  EXPECT_EQ(tourlencodedstring(&m, out), 0);
  EXPECT_EQ(out, "a=1&c=3");
  EXPECT_EQ(tologstring(&m, out), 0);
  EXPECT_EQ(out, "[a=1][c=3]");
  EXPECT_EQ(tostring(&m, "&", out), 0);
  EXPECT_EQ(out, "a=1&c=3");
  EXPECT_EQ(getrawelementvalue(&m, "x", out), 41000);
  EXPECT_EQ(getelementvalue(&m, "x", out), 41000);
  EXPECT_EQ(getrawelementvalue(&m, "c", out), 0);
  EXPECT_EQ(out, "3");
}

TEST(StringMap, DecodeFlagParsesTheValueOfOneField) {
  stringmap m;
  // With flag 1 the value after "data=" is url-decoded and then parsed as form text itself:
  // "a%3D1%26b%3Dx%2By" becomes "a=1&b=x+y", so b is "x y". The call returns 1 when that value
  // fails to decode, or when, as in "nofield", there is no value.
  ASSERT_EQ(createstringmap("data=a%3D1%26b%3Dx%2By", "", 1, m), 0);
  EXPECT_EQ(pairsof(m), (Pairs{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(createstringmap("data=%zz", "", 1, m), 1);
  EXPECT_EQ(createstringmap("nofield", "", 1, m), 1);
}

TEST(StringMap, RenderedFormParsesBack) {
  // Space, '&', '=', '%', an empty key and the bytes 0xff and 0x01 must all come back unchanged
  // after encoding and parsing.
  stringmap m = createstringmapwithvalues("a b", "x&y=z%");
  ASSERT_EQ(addelement(m, "", "\xff\x01"), 0);
  ASSERT_EQ(addelement(m, "c", ""), 0);
  std::string text;
  ASSERT_EQ(tourlencodedstring(&m, text), 0);
  stringmap back;
  ASSERT_EQ(createstringmap(text, "", 0, back), 0);
  EXPECT_EQ(pairsof(back), pairsof(m));
}

class InfoItemToMap : public ::testing::Test {
 protected:
  // Reads the recorded error once so that peeklasterror starts at null in each test.
  void SetUp() override {
    std::optional<std::string> e;
    getlasterror(e);
  }
  zmrtest::StoreSession session;
};

TEST_F(InfoItemToMap, PresentAbsentMandatory) {
  const Session& s = session.state();
  ASSERT_EQ(pushinfoitem(s, "Locale", "no_NO"), 0);
  stringmap m = createstringmapwithvalues("first", "1");
  // The item stored as "Locale" is found under "locale", and its value "no_NO" wins over the
  // default "en_GB".
  EXPECT_EQ(add_infoitem_to_map(s, m, "locale", "en_GB", 1), 0);  // item wins over default
  // With flag 0 a missing item without a default adds nothing and records no error. With flag 1 it
  // returns 41001, adds nothing and records the message checked below.
  EXPECT_EQ(add_infoitem_to_map(s, m, "absent", std::nullopt, 0), 0);
  EXPECT_EQ(add_infoitem_to_map(s, m, "withdefault", "d", 1), 0);
  EXPECT_EQ(peeklasterror(), nullptr);
  EXPECT_EQ(add_infoitem_to_map(s, m, "required", std::nullopt, 1), 41001);
  EXPECT_EQ(pairsof(m), (Pairs{{"first", "1"}, {"locale", "no_NO"}, {"withdefault", "d"}}));
  ASSERT_NE(peeklasterror(), nullptr);
  EXPECT_EQ(*peeklasterror(),
            "initsession::add_infoitem_to_map: Infoitem not found and no default value for mandatory "
            "parameter.\n");
}

}  // namespace
}  // namespace zmr
