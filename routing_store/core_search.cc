/*
 * Splits UTF-8 text into tokens and scores a candidate against a query by token count, phrase
 * matches, repetition, length and, if asked, distance. Query and candidate are both lower-cased
 * and then go through the same splitting and gap collapsing, so they can be compared byte by byte.
 * prepare_query does the query's share once, and score_candidate does the candidate's share on
 * each call. Internally tokens are views into the lower-cased string, which has to outlive them.
 */
#include "routing_store/core_search.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace routing_store::core_search {

namespace {

// Most place texts are ASCII; for them lower-casing, character counting and
// tokenising need no decoding. The results equal the general path's.
bool is_ascii(std::string_view text) {
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

bool is_ascii_alphanumeric(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return c >= 0 && is_ascii_alphanumeric(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  // Number categories count besides letters, so a superscript two (U+00B2, category No) is part of
  // a token.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls visit(alphanumeric, begin, end) for each character of `text`, with
// its byte range. An invalid sequence (the maximal ill-formed subpart, as
// Unicode recommends) is one character U+FFFD, which is not alphanumeric.
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t begin = i;
    UChar32 c;
    // U8_NEXT moves i forward itself, by at least one byte, so the loop ends on malformed input
    // too. For such input it leaves c negative, hence the test before the property lookup.
    U8_NEXT(bytes, i, length, c);
    visit(c >= 0 && is_alphanumeric(c), size_t(begin), size_t(i));
  }
}

// The tokens of `text` as views into it.
void token_views(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  size_t run_begin = 0, run_end = 0, run_chars = 0;
  auto close_run = [&] {
    // The limit counts characters, not bytes: a lone "é" has two bytes but is dropped. "a1 b cd"
    // gives "a1" and "cd". Resetting run_chars lets repeated separators close nothing.
    if (run_chars >= 2) out.push_back(text.substr(run_begin, run_end - run_begin));
    run_chars = 0;
  };
  if (is_ascii(text)) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (is_ascii_alphanumeric(static_cast<unsigned char>(text[i]))) {
        if (run_chars++ == 0) run_begin = i;
        run_end = i + 1;
      } else {
        close_run();
      }
    }
  } else {
    for_each_character(text, [&](bool alphanumeric, size_t begin, size_t end) {
      if (alphanumeric) {
        if (run_chars++ == 0) run_begin = begin;
        run_end = end;
      } else {
        close_run();
      }
    });
  }
  // A run that reaches the end of the text has no separator after it to close it.
  close_run();
}

bool in_order(const std::vector<std::string_view>& text_tokens, const TokenList& tokens) {
  if (tokens.empty()) return false;
  size_t next = 0;
  for (const std::string_view t : text_tokens) {
    // Taking the earliest match for each token leaves the most text for the later ones, so one
    // pass is enough. For {new, york} in {new, old, york}, next goes 1, 1, 2. A token listed twice
    // must occur twice.
    if (next < tokens.size() && t == tokens[next]) ++next;
  }
  return next == tokens.size();
}

// `tokens` sorted byte-wise without duplicates.
TokenList sorted_unique(TokenList tokens) {
  std::sort(tokens.begin(), tokens.end());  // std::string compares bytes as unsigned
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

constexpr double deg_to_rad = 0.017453292519943295;
constexpr double earth_radius_m = 6371000.0;

// Haversine in the atan2 form, which stays accurate for antipodal points.
double distance_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
  const double lat1 = lat1_deg * deg_to_rad, lat2 = lat2_deg * deg_to_rad;
  const double s_lat = std::sin((lat2 - lat1) / 2.0);
  // The difference needs no wrapping at the date line: 179 and -179 degrees give a half difference
  // of -179 degrees, whose squared sine equals that of 1 degree.
  const double s_lon = std::sin((lon2_deg * deg_to_rad - lon1_deg * deg_to_rad) / 2.0);
  const double a = s_lat * s_lat + std::cos(lat1) * std::cos(lat2) * (s_lon * s_lon);
  // Rounding can lift a just above 1, and the square root of a negative number would be NaN.
  return earth_radius_m * 2.0 * std::atan2(std::sqrt(a), std::sqrt(std::max(1.0 - a, 0.0)));
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Texts of code points up to U+00FF only (most Western European place
  // names) are mapped here: there the full mapping is A-Z and U+00C0-U+00DE
  // but U+00D7 moved up by 0x20 (in UTF-8: C3 80-9E -> C3 A0-BE), with no
  // context rules and no change of length.
  std::string out(text);
  bool latin1 = true;
  for (size_t i = 0; i < out.size() && latin1; ++i) {
    const auto ch = static_cast<unsigned char>(out[i]);
    if (ch < 0x80) {
      if (ch >= 'A' && ch <= 'Z') out[i] = static_cast<char>(ch - 'A' + 'a');
    } else if ((ch == 0xC2 || ch == 0xC3) && i + 1 < out.size() &&
               (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      // "É" (C3 89) becomes "é" (C3 A9), while "ß" (C3 9F) lies above the range and stays.
      if (ch == 0xC3 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
      // Steps over the continuation byte, which would otherwise be taken for a lead byte and end
      // the fast path.
      ++i;
    } else {
      latin1 = false;
    }
  }
  if (latin1) return out;
  // toUTF8String appends, so the partly mapped copy must go first. The general path starts again
  // from text. The root locale keeps the result independent of the machine's settings; Turkish
  // rules, for example, would map "I" to a dotless "ı".
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

size_t count_characters(std::string_view text) {
  if (is_ascii(text)) return text.size();
  size_t n = 0;
  for_each_character(text, [&](bool, size_t, size_t) { ++n; });
  return n;
}

TokenList tokenize(std::string_view text) {
  std::vector<std::string_view> views;
  token_views(text, views);
  return TokenList(views.begin(), views.end());
}

std::string normalize_token_gaps(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for_each_character(text, [&](bool alphanumeric, size_t begin, size_t end) {
    if (!alphanumeric) {
      gap = true;
      return;
    }
    // The blank is written only once another alphanumeric character follows, so separators at
    // either end add nothing: " Sankt-Gallen, " becomes "Sankt Gallen". Unlike in tokenize, single
    // characters are kept.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text.substr(begin, end - begin));
  });
  return out;
}

TokenList query_tokens_ordered(std::string_view query) { return tokenize(to_lower(query)); }

TokenList query_tokens_for_and(std::string_view query) { return sorted_unique(query_tokens_ordered(query)); }

// Only text is lower-cased here; tokens must already be in lower case to match.
bool phrase_tokens_in_order(std::string_view text, const TokenList& tokens) {
  const std::string lower = to_lower(text);
  std::vector<std::string_view> views;
  token_views(lower, views);
  return in_order(views, tokens);
}

PreparedQuery prepare_query(std::string_view query) {
  const std::string lower = to_lower(query);
  PreparedQuery q;
  q.ordered_tokens = tokenize(lower);
  q.and_tokens = sorted_unique(q.ordered_tokens);
  q.normalized = normalize_token_gaps(lower);
  return q;
}

double score_token_and_candidate(std::string_view candidate, std::string_view query,
                                 const TokenList& and_tokens, const TokenList& ordered_tokens,
                                 float lat, float lon, const std::optional<BiasPoint>& bias) {
  // The initialiser follows the member order of PreparedQuery. The first two members have the same
  // type, so swapping them would compile and score wrongly.
  const PreparedQuery q{and_tokens, ordered_tokens, normalize_token_gaps(to_lower(query))};
  return score_candidate(q, candidate, lat, lon, bias);
}

double score_candidate(const PreparedQuery& query, std::string_view candidate, float lat, float lon,
                       const std::optional<BiasPoint>& bias) {
  double s = 0.0;
  // Whether the candidate contains these tokens is not checked. The amount is the same for all
  // candidates of a query and does not affect their order.
  s += double(query.and_tokens.size());

  const std::string lower = to_lower(candidate);
  // An empty string is found in every text, so a query without alphanumeric characters would
  // otherwise earn the 10 points everywhere.
  if (!query.normalized.empty() &&
      normalize_token_gaps(lower).find(query.normalized) != std::string::npos) {
    s += 10.0;
  }

  std::vector<std::string_view> tokens;
  token_views(lower, tokens);
  if (in_order(tokens, query.ordered_tokens)) s += 5.0;

  for (const std::string& and_token : query.and_tokens) {
    const auto k = std::count(tokens.begin(), tokens.end(), std::string_view(and_token));
    // Three occurrences add 0.35 x 2 = 0.7, and from five on the bonus stays at 1.4.
    if (k >= 2) s += 0.35 * double(std::min<decltype(k)>(k - 1, 4));
  }

  // Counts the original text, since lower-casing can change the number of characters. 90
  // characters cost 0.5, and the cap is reached at 540.
  s -= std::min(double(count_characters(candidate)) / 180.0, 3.0);

  if (bias) {
    const double d = distance_m(double(lat), double(lon), bias->near_latitude, bias->near_longitude);
    if (d <= bias->near_radius_m) {
      s += 3.0;
    } else if (d <= 3.0 * bias->near_radius_m) {
      s += 0.6;
    }
    // Added at every distance, so hits beyond three radii are still ranked by nearness. With a
    // radius of 1000, d = 500 adds 3 + 0.667, d = 2000 adds 0.6 + 0.333 and d = 9000 adds 0.1.
    s += 1.0 / (d / 1000.0 + 1.0);
  }
  return s;
}

}  // namespace routing_store::core_search
