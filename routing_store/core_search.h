// Lexical scoring of the place search: tokens of free text and the score of
// one candidate document against a query.
//
// A character is alphanumeric when it is an ASCII letter or digit, or a
// non-ASCII character with the Unicode property Alphabetic or a numeric
// general category (Nd, Nl, No); every other character separates tokens. A
// token is a maximal run of alphanumeric characters holding at least two
// characters (code points, not bytes). Lower-casing is the full Unicode
// mapping of the whole string (ICU, root locale), so "ÄB" becomes "äb" and a
// final sigma becomes "ς". Texts are UTF-8; an invalid sequence reads as
// U+FFFD, which separates tokens.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routing_store::core_search {

using TokenList = std::vector<std::string>;

// A point that draws the hits near it to the top of the list.
struct BiasPoint {
  double near_latitude = 0.0;   // degrees
  double near_longitude = 0.0;  // degrees
  double near_radius_m = 0.0;
};

// The full Unicode lower-case mapping of `text`.
std::string to_lower(std::string_view text);

// Number of Unicode characters (code points) of `text`.
size_t count_characters(std::string_view text);

// The maximal runs of at least two alphanumeric characters, in order,
// duplicates kept. No case change.
TokenList tokenize(std::string_view text);

// `text` with every non-alphanumeric character replaced by a blank, runs of
// blanks collapsed to one and the ends trimmed. No case change.
std::string normalize_token_gaps(std::string_view text);

// `tokenize` of the lower-cased query.
TokenList query_tokens_ordered(std::string_view query);

// `query_tokens_ordered`, sorted byte-wise and without duplicates: the
// tokens every hit must contain.
TokenList query_tokens_for_and(std::string_view query);

// True when `tokens` is not empty and its tokens occur in this order, not
// necessarily adjacent, among the tokens of the lower-cased `text`.
bool phrase_tokens_in_order(std::string_view text, const TokenList& tokens);

// The score of `candidate` for `query` (the sum of the terms below; not
// clamped, may be negative):
//   + the number of AND tokens;
//   + 10 when the gap-normalised lower-cased query occurs as a byte substring
//     of the gap-normalised lower-cased candidate;
//   + 5 when the ordered query tokens occur in order in the candidate;
//   + 0.35 x min(k - 1, 4) for each AND token found k >= 2 times;
//   - min(characters / 180, 3);
//   with a bias point, at great-circle distance d (metres):
//   + 3 within the radius, else + 0.6 within three radii; + 1 / (d/1000 + 1).
double score_token_and_candidate(std::string_view candidate, std::string_view query,
                                 const TokenList& and_tokens, const TokenList& ordered_tokens,
                                 float lat, float lon, const std::optional<BiasPoint>& bias);

// The parts of the score that depend only on the query, computed once for
// the many candidates of one search. `score_candidate` gives exactly what
// `score_token_and_candidate` gives for the same query.
struct PreparedQuery {
  TokenList and_tokens;
  TokenList ordered_tokens;
  std::string normalized;  // normalize_token_gaps of the lower-cased query
};

PreparedQuery prepare_query(std::string_view query);

double score_candidate(const PreparedQuery& query, std::string_view candidate, float lat, float lon,
                       const std::optional<BiasPoint>& bias);

}  // namespace routing_store::core_search
