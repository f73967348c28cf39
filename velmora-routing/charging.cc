/*
 * Decides which charging stations a vehicle can plug into by matching the station's
 * comma-separated plug list against the vehicle's plug names. The vehicle's names are trimmed and
 * lower-cased once up front, while station names stay views into the list and are lower-cased
 * during the comparison, so testing a station copies no text. The single check and the list filter
 * share one matching helper. They differ for an empty vehicle list: the filter keeps every
 * station, the single check finds no match.
 */
#include "velmora-routing/charging.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "common/log.h"

namespace velmora_routing {
namespace {

// Decodes the UTF-8 character starting at p (with `size` bytes left);
// returns its length, 0 when the bytes are not a valid sequence.
size_t decode_utf8(const unsigned char* p, size_t size, char32_t* out) {
  const unsigned char b = p[0];
  size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || length > size) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C2 A0 starts as 0x02 and becomes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  *out = c;
  return length;
}

// The Unicode White_Space property (what a standard string trim removes).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  char32_t c;
  while (begin < end) {
    const size_t n = decode_utf8(bytes + begin, end - begin, &c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over up to three continuation bytes to the lead byte; for E3 80 80 (U+3000) it
    // stops at E3.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
    const size_t n = decode_utf8(bytes + start, end - start, &c);
    // The character must end exactly at the current end. For 20 80 the decode gives one byte out
    // of two, so the stray 80 stops the trim.
    if (n != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string normalized(std::string_view name) {
  std::string out(trim_white_space(name));
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// `name` (already trimmed) equals `plug` (trimmed and lower-cased) once its
// ASCII letters are lower-cased.
bool same_plug(std::string_view name, std::string_view plug) {
  // The size test has to come first, because std::equal reads as many characters from plug as name
  // has.
  return name.size() == plug.size() &&
         std::equal(name.begin(), name.end(), plug.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

// Does the station offer one of the normalised vehicle plugs?
bool offers_any(const ChargingStation& station, const std::vector<std::string>& plugs) {
  if (!station.plug_types) return false;
  std::string_view rest = *station.plug_types;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view name = trim_white_space(rest.substr(0, comma));
    // Skips the empty names that "CCS,,Type2" or a trailing comma produce, so an empty vehicle
    // plug matches nothing.
    if (!name.empty()) {
      for (const std::string& plug : plugs) {
        if (same_plug(name, plug)) return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::vector<std::string> normalized_plugs(std::span<const std::string> vehicle_plugs) {
  std::vector<std::string> plugs;
  plugs.reserve(vehicle_plugs.size());
  for (const std::string& plug : vehicle_plugs) plugs.push_back(normalized(plug));
  return plugs;
}

}  // namespace

bool station_has_compatible_plug(const ChargingStation& station,
                                 std::span<const std::string> vehicle_plugs) {
  return offers_any(station, normalized_plugs(vehicle_plugs));
}

std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> vehicle_plugs) {
  // Needed before the filter: with no plugs to look for, offers_any is false for every station and
  // the list would come back empty.
  if (vehicle_plugs.empty()) return stations;
  const size_t before = stations.size();
  const std::vector<std::string> plugs = normalized_plugs(vehicle_plugs);
  std::erase_if(stations, [&](const ChargingStation& s) { return !offers_any(s, plugs); });
  LOG_INFO("velmora_routing::charging",
           fmt::format("Plug filter: {} -> {} stations (vehicle supports: {})", before,
                       stations.size(), fmt::join(vehicle_plugs, ", ")));
  return stations;
}

}  // namespace velmora_routing
