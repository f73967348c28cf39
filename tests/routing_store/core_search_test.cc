// Tokens of free text and the lexical score of a candidate.
#include "routing_store/core_search.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>
#include <vector>

namespace routing_store::core_search {
namespace {

using ::testing::ElementsAreArray;

// Runs each query through both tokenizers. A token is a run of letters and numeric characters at
// least two characters long, counted in characters rather than bytes, so "ä" is dropped although
// it takes two bytes.
TEST(CoreSearchTokens, QueryTokens) {
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> ordered;
    // The same tokens without repeats, sorted by byte value: "äb" starts with 0xC3 and so comes
    // after "zebra", which starts with 0x7A.
    std::vector<std::string> for_and;
  };
  // The invalid UTF-8 literal is split after \xFF because c and d are hex digits and would
  // otherwise be read as part of the escape. Its last byte, \xC3, is a lead byte with no
  // continuation byte after it.
  const Case cases[] = {
      {"hyphen separates", "Main-Street", {"main", "street"}, {"main", "street"}},
      {"one-letter runs are no tokens", "a b", {}, {}},
      {"duplicates kept in order, once in AND", "street main street",
       {"street", "main", "street"}, {"main", "street"}},
      {"upper-case umlaut lower-cased", "ÄB", {"äb"}, {"äb"}},
      {"one character of two bytes is no token", "ä b ö", {}, {}},
      {"two characters of two bytes each", "ÄÖ x", {"äö"}, {"äö"}},
      {"AND tokens sorted by bytes", "äb zebra Ab", {"äb", "zebra", "ab"}, {"ab", "zebra", "äb"}},
      {"digits and letters", "A1 B22 3", {"a1", "b22"}, {"a1", "b22"}},
      {"superscript digit is numeric", "X² m", {"x²"}, {"x²"}},
      {"ideographs are letters", "東京 駅", {"東京"}, {"東京"}},
      {"final sigma", "ΟΔΟΣ", {"οδος"}, {"οδος"}},
      {"punctuation and symbols separate", "St.-Peter's €Platz", {"st", "peter", "platz"},
       {"peter", "platz", "st"}},
      {"invalid UTF-8 separates", "ab\xFF" "cd\xC3", {"ab", "cd"}, {"ab", "cd"}},
      {"only separators", " ,.- ", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(query_tokens_ordered(c.query), ElementsAreArray(c.ordered)) << c.name;
    EXPECT_THAT(query_tokens_for_and(c.query), ElementsAreArray(c.for_and)) << c.name;
  }
}

// tokenize drops the lone "A" but leaves case alone. normalize_token_gaps keeps single characters
// and turns a run of separators into one space, with none left at either end.
TEST(CoreSearchTokens, TokenizeKeepsCaseAndNormalizeKeepsSingleCharacters) {
  EXPECT_THAT(tokenize("Main-Street A b12"), ElementsAreArray({"Main", "Street", "b12"}));
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"  Main--Street,  x ", "Main Street x"},
      {"a", "a"},
      {"", ""},
      {"--", ""},
      {"Ä/ö", "Ä ö"},
      {"ab\xFF" "cd", "ab cd"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_token_gaps(c.text), c.want) << c.text;
}

// Other words may stand between the tokens, but one word cannot serve two of them: "main", "main"
// fails on "Main Street". An empty token list gives false. The tokens are passed in lower case,
// the text is not.
TEST(CoreSearchTokens, PhraseTokensInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
    bool want;
  };
  const Case cases[] = {
      {"Main Street", {"main", "street"}, true},
      {"Main Old Street", {"main", "street"}, true},
      {"Street Main", {"main", "street"}, false},
      {"Street Main Street", {"street", "main", "street"}, true},
      {"Main Street", {"main", "main"}, false},
      {"Main Street", {}, false},
      {"ÄB-Weg", {"äb", "weg"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phrase_tokens_in_order(c.text, c.tokens), c.want) << c.text;
  }
}

// Derives both token forms from the query, so a case needs only the two texts. Without a bias
// point the distance terms stay out of the result.
double score(const std::string& candidate, const std::string& query,
             const std::optional<BiasPoint>& bias = std::nullopt, float lat = 0.0f,
             float lon = 0.0f) {
  return score_token_and_candidate(candidate, query, query_tokens_for_and(query),
                                   query_tokens_ordered(query), lat, lon, bias);
}

std::string repeat(const std::string& word, int times, const std::string& gap) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? gap : "") + word;
  return out;
}

// The expected values add 1 per query token, 10 for the phrase, 5 for the order and 0.35 per
// repeat, less a 180th per character. "Main Street, Springfield" has 24 characters: 2 + 10 + 5 -
// 24/180 = 16.8667.
TEST(CoreSearchScore, WorkedExamples) {
  struct Case {
    std::string name;
    std::string query;
    std::string candidate;
    double want;
    // 5e-5 suits values rounded to four decimals; 0 demands the exact double.
    double tolerance;
  };
  // Six times "Bahnhof" is five repeats, of which four count: 16 + 4 * 0.35 - 47/180 = 17.1389.
  // The length loss reaches its cap of 3 at 540 characters, so 600 and 2002 characters cost the
  // same.
  const Case cases[] = {
      {"phrase and order, 24 characters", "Main Street", "Main Street, Springfield", 16.8667, 5e-5},
      {"one repeat", "main street", "Street Main Street", 17.25, 1e-12},
      {"repeats capped at four", "bahnhof", repeat("Bahnhof", 6, " "), 17.1389, 5e-5},
      {"phrase is a byte substring, not token-aligned", "ain str", "Main Street", 2 + 10 - 11.0 / 180,
       1e-12},
      {"order without phrase", "street springfield", "Street 1, Springfield",
       2 + 5 - 21.0 / 180, 1e-12},
      {"tokens but neither phrase nor order", "street main", "Main Street", 2 - 11.0 / 180, 1e-12},
      {"no tokens: phrase still counts", "a", "a", 10 + 0 - 1.0 / 180, 1e-12},
      {"length counts characters, not bytes", "äb", "ÄB", 1 + 10 + 5 - 2.0 / 180, 1e-12},
      {"600 characters lose exactly 3", "xy", "xy" + std::string(598, ' '), 1 + 10 + 5 - 3.0, 0},
      {"length loss capped at 3", "xy", "xy" + std::string(2000, '.'), 1 + 10 + 5 - 3.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(score(c.candidate, c.query), c.want, c.tolerance) << c.name;
  }
}

// The distance terms alone: the score with a bias point less the score
// without. 1 degree of latitude is 111,194.93 m on this sphere.
TEST(CoreSearchScore, BiasTerms) {
  // Sphere radius in metres times radians per degree; dividing a distance by it gives degrees of
  // latitude.
  constexpr double m_per_deg = 6371000.0 * 0.017453292519943295;
  struct Case {
    std::string name;
    double distance_m;
    double radius_m;
    double want;
  };
  // The nearness term is 1 / (1 + km). On top comes 3 within the radius, edge included, or 0.6 up
  // to three radii. At 1500 m with radius 2000 that makes 3 + 1/2.5 = 3.4; with radius 400 the
  // limit is 1200 m and only 0.4 is left.
  const Case cases[] = {
      {"at the point, radius 0", 0, 0, 4.0},
      {"at the point, radius 500", 0, 500, 4.0},
      {"just inside three radii", 1499.999, 500, 0.6 + 1 / 2.499999},
      {"just beyond three radii", 1500.001, 500, 1 / 2.500001},
      {"within the radius", 1500, 2000, 3.4},
      {"beyond three radii", 1500, 400, 0.4},
      {"far away", 1000000, 500, 1 / 1001.0},
  };
  for (const Case& c : cases) {
    // The candidate stays at 0, 0 and the bias point moves north, so no cosine enters the
    // distance.
    const BiasPoint bias{c.distance_m / m_per_deg, 0.0, c.radius_m};
    const double terms = score("Main Street", "main", bias) - score("Main Street", "main");
    EXPECT_NEAR(terms, c.want, 1e-6) << c.name;
  }
  // Longitude differences count with the cosine of the latitudes.
  const BiasPoint north{60.0, 1.0 / (m_per_deg * 0.5) * 1000.0, 999.0};
  // At 60 degrees the cosine is 0.5, which makes the offset 1000 m: just outside the radius of
  // 999, hence 0.6 + 1/2. Without the cosine it would be 2000 m and the nearness term 1/3.
  const double terms = score("Main Street", "main", north, 60.0f, 0.0f) - score("Main Street", "main");
  EXPECT_NEAR(terms, 0.6 + 0.5, 1e-3);
}

// The repeated "straße" makes the ordered and the AND tokens differ, so a prepared query that
// mixed them up could show here.
TEST(CoreSearchScore, PreparedQueryScoresAsTheFreeFunction) {
  const std::string query = "Straße-Nord straße";
  const PreparedQuery q = prepare_query(query);
  const BiasPoint bias{48.1, 11.5, 300};
  for (const std::string candidate :
       {"Straße Nord", "Nord Straße Straße", "STRASSE", "nordstraße", "Ⅻ Straße \xFF Nord"}) {
    // Compared for exact equality, not with a tolerance: both routes must arrive at the same
    // double.
    EXPECT_EQ(score_candidate(q, candidate, 48.2f, 11.4f, bias),
              score(candidate, query, bias, 48.2f, 11.4f))
        << candidate;
  }
}

TEST(CoreSearchText, LowerCaseAndCharacterCount) {
  struct Case {
    std::string text;
    std::string want;
  };
  // × lies among the capital letters of its block but has no lower case, so it must stay. İ
  // becomes two code points, i and a combining dot, and an invalid byte comes out as U+FFFD.
  const Case cases[] = {
      {"MAIN Straße ÄÖÜ", "main straße äöü"},
      {"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß", "àáâãäåæçèéêëìíîïðñòóôõö×øùúûüýþß"},
      {"µ ÿ ¼ ª º ¿ ©", "µ ÿ ¼ ª º ¿ ©"},
      {"ÄB ΟΔΟΣ Ÿ", "äb οδος ÿ"},  // beyond U+00FF: the whole text is mapped by ICU
      {"İ", "i\xCC\x87"},
      {"ÄB\xFF", "äb\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.want) << c.text;
  EXPECT_EQ(count_characters("ÄB"), 2u);
  // An invalid byte counts as one character.
  EXPECT_EQ(count_characters("a\xFF" "b"), 3u);
}

}  // namespace
}  // namespace routing_store::core_search
