/*
 * Loads a configuration directory into one Config: the database connections, then the navigation
 * settings, then the vehicle file those settings name. Each file is read as text, parsed as a
 * single YAML document and turned into a record by a read function working through a Reader. After
 * a problem the read functions may still return a partly filled record, so a record counts only
 * once the Reader has been asked whether it failed, which load_file does. The first file that
 * fails ends the whole load.
 */
#include "velmora-routing/config.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/env.h"
#include "common/file.h"

namespace velmora_routing {

// ---- SecretText ----

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  // Moving a short string copies its characters, so the source can still hold the secret until it
  // is wiped.
  other.wipe();
}

SecretText& SecretText::operator=(const SecretText& other) {
  // Without this test, assigning an object to itself would wipe the very text it is about to copy.
  if (this != &other) {
    // The old secret goes first: the assignment may free its buffer, or put a shorter text over it
    // and leave the rest of the old characters behind.
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

// Overwrites the whole buffer and leaves an empty string that can be assigned again. Growing to
// the capacity does not reallocate, so the bytes overwritten are those of the buffer that held the
// secret.
void SecretText::wipe() {
  // Grow to the capacity first so that stale bytes behind the end are
  // overwritten too (a moved-from short string keeps them).
  text_.resize(text_.capacity());
  // A plain memset could be dropped by the compiler when nothing reads the result; explicit_bzero
  // is not. It must run before clear(), after which the size is 0 and nothing would be
  // overwritten.
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

namespace {

namespace fs = std::filesystem;

// Configuration files are small; anything larger is refused before it is read.
constexpr size_t max_config_file_bytes = 8 << 20;

common::Result<std::string> read_text_file(const fs::path& path) {
  auto text = common::read_regular_file(path.string(), max_config_file_bytes);
  if (!text) return common::Error(text.error().message());
  // Checked before parsing, so the parser and the record readers get valid UTF-8 only.
  if (!common::is_valid_utf8(*text)) return common::Error("stream did not contain valid UTF-8");
  return std::move(*text);
}

// The one document of a YAML text; an empty text (or only comments) is an
// empty mapping, more than one document is an error.
common::Result<YAML::Node> load_one_document(const std::string& text) {
  std::vector<YAML::Node> documents;
  // yaml-cpp reports syntax errors by throwing; they become an ordinary error result here because
  // the callers do not catch.
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    return common::Error(e.what());
  }
  if (documents.size() > 1) {
    return common::Error("deserializing from YAML containing more than one document is not supported");
  }
  if (documents.empty()) return YAML::Node(YAML::NodeType::Map);
  return documents.front();
}

// Reads records from YAML nodes with strict typing. The first problem is
// kept and later ones are ignored, so fields are checked in record order.
// Error texts name keys and positions, never values: the database file
// holds a password.
class Reader {
 public:
  bool failed() const { return error_.has_value(); }
  common::Error take_error() { return common::Error(std::move(*error_)); }

  void fail(const YAML::Node& at, const std::string& what) {
    if (error_) return;
    const YAML::Mark mark = at.Mark();
    if (mark.is_null()) {
      error_ = what;
    } else {
      error_ = what + " at line " + std::to_string(mark.line + 1) + " column " +
               std::to_string(mark.column + 1);
    }
  }

  // A record's mapping: null counts as an empty mapping. Fails on another
  // kind of node or on a key given twice.
  bool open_mapping(const YAML::Node& node, std::string_view what) {
    if (node.IsNull()) return true;
    if (!node.IsMap()) {
      fail(node, "invalid type: " + kind(node) + ", expected " + std::string(what));
      return false;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : node) {
      // A sequence or mapping used as a key is passed over here: find() does not match it, and
      // map_of rejects it through text().
      if (!entry.first.IsScalar()) continue;
      // Without this test a repeated key would be settled silently, and differently: find() would
      // return the first value, map_of would keep the last.
      if (!seen.insert(entry.first.Scalar()).second) {
        fail(entry.first, "duplicate entry with key \"" + entry.first.Scalar() + "\"");
        return false;
      }
    }
    return true;
  }

  // The value of `key` in an opened mapping; an undefined node when absent.
  static YAML::Node find(const YAML::Node& map, std::string_view key) {
    // open_mapping lets null through as an empty mapping, so a node that is no mapping simply has
    // no keys here. Keys that nobody asks for are not reported.
    if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& entry : map) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  // A Reader method that turns one node into a value; the key is passed along for the error text.
  // It lets the three lookups below serve every field type.
  template <class T>
  using Parse = T (Reader::*)(const YAML::Node&, std::string_view);

  // A required key.
  template <class T>
  T required(const YAML::Node& map, std::string_view key, Parse<T> parse) {
    const YAML::Node value = find(map, key);
    if (!value.IsDefined()) {
      fail(map, "missing field `" + std::string(key) + "`");
      return T{};
    }
    return (this->*parse)(value, key);
  }
  // A key with a built-in value.
  template <class T>
  T with_default(const YAML::Node& map, std::string_view key, Parse<T> parse, T fallback) {
    const YAML::Node value = find(map, key);
    if (!value.IsDefined()) return fallback;
    // A key that is present but null is not treated as absent. "latitude:" with nothing after it
    // reaches the parser and fails, where optional() would return none.
    return (this->*parse)(value, key);
  }
  // An optional key: absent and null are none.
  template <class T>
  std::optional<T> optional(const YAML::Node& map, std::string_view key, Parse<T> parse) {
    const YAML::Node value = find(map, key);
    if (!value.IsDefined() || value.IsNull()) return std::nullopt;
    return (this->*parse)(value, key);
  }

  // Accepts quoted and unquoted scalars alike, so "user: 123" gives the text 123. Null is not a
  // scalar and fails.
  std::string text(const YAML::Node& node, std::string_view key) {
    if (!node.IsScalar()) {
      fail(node, field(key) + "invalid type: " + kind(node) + ", expected a string");
      return {};
    }
    return node.Scalar();
  }

  // Accepts just the unquoted words true and false; yes, True and a quoted "true" are type errors.
  bool flag(const YAML::Node& node, std::string_view key) {
    if (is_plain(node) && node.Scalar() == "true") return true;
    if (is_plain(node) && node.Scalar() == "false") return false;
    fail(node, field(key) + "invalid type: " + kind(node) + ", expected a boolean");
    return false;
  }

  float f32(const YAML::Node& node, std::string_view key) {
    return number<float>(node, key);
  }
  double f64(const YAML::Node& node, std::string_view key) {
    return number<double>(node, key);
  }

  uint16_t u16(const YAML::Node& node, std::string_view key) {
    // The cast loses nothing: unsigned_integer has already refused values above the maximum.
    return static_cast<uint16_t>(unsigned_integer(node, key, UINT16_MAX, "u16"));
  }
  uint32_t u32(const YAML::Node& node, std::string_view key) {
    return static_cast<uint32_t>(unsigned_integer(node, key, UINT32_MAX, "u32"));
  }

  std::vector<std::string> texts(const YAML::Node& node, std::string_view key) {
    std::vector<std::string> out;
    if (!node.IsSequence()) {
      fail(node, field(key) + "invalid type: " + kind(node) + ", expected a sequence");
      return out;
    }
    for (const auto& item : node) out.push_back(text(item, key));
    return out;
  }

  template <class Map, class Value>
  Map map_of(const YAML::Node& node, std::string_view key, Value (Reader::*parse)(const YAML::Node&, std::string_view)) {
    Map out;
    // Has to come before open_mapping, which would accept null as an empty mapping. Here null is
    // an error, while an absent key gets its fallback from with_default.
    if (node.IsNull() || !node.IsMap()) {
      fail(node, field(key) + "invalid type: " + kind(node) + ", expected a map");
      return out;
    }
    if (!open_mapping(node, "a map")) return out;
    for (const auto& entry : node) {
      const std::string name = text(entry.first, key);
      // Errors in an entry name the outer key, such as speed_table, and the position leads to the
      // entry. Names cannot collide, since open_mapping has refused duplicates.
      out[name] = (this->*parse)(entry.second, key);
    }
    return out;
  }

  FloatByName float_map(const YAML::Node& node, std::string_view key) {
    return map_of<FloatByName>(node, key, &Reader::f32);
  }
  FlagByName flag_map(const YAML::Node& node, std::string_view key) {
    return map_of<FlagByName>(node, key, &Reader::flag);
  }

 private:
  // yaml-cpp tags an unquoted scalar "?" and a quoted one "!". The numbers and flags below need
  // the "?", so a quoted "50" is text and not a number.
  static bool is_plain(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

  static std::string field(std::string_view key) { return std::string(key) + ": "; }

  static std::string kind(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Null: return "null";
      case YAML::NodeType::Sequence: return "sequence";
      case YAML::NodeType::Map: return "map";
      case YAML::NodeType::Scalar: return is_plain(node) ? "plain scalar" : "string";
      default: return "undefined value";
    }
  }

  // YAML 1.2 integers: decimal with an optional sign, 0x hex, 0o octal.
  static std::optional<int64_t> parse_integer(std::string_view s, bool* negative, bool* too_large) {
    *negative = false;
    *too_large = false;
    // Prefixed forms take no sign: 0x1F is 31 and 0o17 is 15, but -0x10 loses its sign, is read as
    // decimal, stops at the x and is refused.
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      base = s[1] == 'x' ? 16 : 8;
      s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      *negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    // from_chars accepts no sign for an unsigned type, so a second sign as in "+-5" fails here, as
    // does anything left over after the digits.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (end != s.data() + s.size()) return std::nullopt;
    // On overflow from_chars still moves past all the digits, so a huge integer gets here and is
    // reported as out of range, not as a wrong type. Keeping the magnitude within INT64_MAX also
    // means the negation below cannot overflow.
    if (ec == std::errc::result_out_of_range || magnitude > uint64_t(INT64_MAX)) {
      *too_large = true;
      return INT64_MAX;
    }
    return *negative ? -int64_t(magnitude) : int64_t(magnitude);
  }

  uint64_t unsigned_integer(const YAML::Node& node, std::string_view key, uint64_t max,
                            const char* type) {
    bool negative = false, too_large = false;
    std::optional<int64_t> value;
    if (is_plain(node)) value = parse_integer(node.Scalar(), &negative, &too_large);
    if (!value) {
      fail(node, field(key) + "invalid type: " + kind(node) + ", expected " + type);
      return 0;
    }
    // An integer of the wrong size gets its own message: for u16, 70000 and -1 are out of range,
    // while abc or 1.5 has already failed above as a wrong type.
    if (*value < 0 || too_large || uint64_t(*value) > max) {
      fail(node, field(key) + "invalid value: integer out of range for " + type);
      return 0;
    }
    return uint64_t(*value);
  }

  // Any YAML number; an integer is converted. Each text is rounded once.
  template <class F>
  F number(const YAML::Node& node, std::string_view key) {
    if (is_plain(node)) {
      std::string_view s = node.Scalar();
      if (std::optional<F> special = special_float<F>(s)) return *special;
      bool negative = false, too_large = false;
      // The float form of from_chars does not read these prefixes, so they go through the integer
      // parser: 0x10 becomes 16. One too large for it ends in the type error below.
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        if (auto v = parse_integer(s, &negative, &too_large); v && !too_large) {
          return static_cast<F>(*v);
        }
      } else {
        // from_chars does not accept a leading plus, so it is removed. The test for a minus after
        // it keeps "+-5" out, which would otherwise pass as -5.
        const bool plus = !s.empty() && s[0] == '+';
        if (plus) s.remove_prefix(1);
        // The shape is checked first because from_chars also accepts words such as inf and nan,
        // which YAML spells with a leading dot.
        if (looks_decimal(s) && !(plus && s[0] == '-')) {
          // Parsed straight into F; going through double first would round a float twice.
          F value{};
          const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
          if (end == s.data() + s.size() &&
              (ec == std::errc() || ec == std::errc::result_out_of_range)) {
            // from_chars leaves the value untouched when it is out of range, so the result has to
            // be worked out separately.
            if (ec == std::errc::result_out_of_range) return out_of_range_value<F>(s);
            return value;
          }
        }
      }
    }
    fail(node, field(key) + "invalid type: " + kind(node) + ", expected a number");
    return F{};
  }

  // [-]digits[.digits][e[+-]digits] or [-].digits..., the YAML 1.2 forms.
  static bool looks_decimal(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together, so "5." and ".5" pass but "." does
    // not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
      if (exp_digits == 0) return false;
    }
    return i == s.size();
  }

  // from_chars reports overflow and underflow alike; tell them apart.
  template <class F>
  static F out_of_range_value(std::string_view s) {
    // As a float, 1e39 is far above 1 and becomes infinity, while 1e-50 is below 1 and becomes 0.
    // The sign is kept, so -1e39 gives minus infinity and -1e-50 gives -0.
    const double wide = std::strtod(std::string(s).c_str(), nullptr);
    const F magnitude = std::fabs(wide) > 1.0 ? std::numeric_limits<F>::infinity() : F(0);
    return std::signbit(wide) ? -magnitude : magnitude;
  }

  template <class F>
  static std::optional<F> special_float(std::string_view s) {
    bool negative = false;
    std::string_view rest = s;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
      return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    }
    // Compared with the whole text, not the part after the sign: .inf may carry a sign, .nan may
    // not.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<F>::quiet_NaN();
    return std::nullopt;
  }

  std::optional<std::string> error_;
};

Coordinate read_coordinate(Reader& r, const YAML::Node& node) {
  Coordinate c;
  if (!r.open_mapping(node, "a coordinate mapping")) return c;
  // Missing coordinates count as 0, so a "start:" with nothing after it reads as 0, 0 without an
  // address.
  c.latitude = r.with_default(node, "latitude", &Reader::f64, 0.0);
  c.longitude = r.with_default(node, "longitude", &Reader::f64, 0.0);
  c.address = r.optional(node, "address", &Reader::text);
  return c;
}

std::optional<DatabaseConnection> read_connection(Reader& r, const YAML::Node& map,
                                                  std::string_view key) {
  const YAML::Node node = Reader::find(map, key);
  if (!node.IsDefined() || node.IsNull()) return std::nullopt;
  if (!r.open_mapping(node, "a database connection mapping")) return std::nullopt;
  DatabaseConnection c;
  // A connection may be left out, but one that is given must be complete: an empty mapping fails
  // with the missing host, the first of the five keys to be read.
  c.host = r.required(node, "host", &Reader::text);
  c.port = r.required(node, "port", &Reader::u16);
  c.user = r.required(node, "user", &Reader::text);
  c.password = SecretText(r.required(node, "password", &Reader::text));
  c.database = r.required(node, "database", &Reader::text);
  return c;
}

// An empty file is accepted and leaves all three connections unset.
DatabaseConfig read_database(Reader& r, const YAML::Node& root) {
  DatabaseConfig db;
  if (!r.open_mapping(root, "a mapping")) return db;
  db.master = read_connection(r, root, "master");
  db.production = read_connection(r, root, "production");
  db.local = read_connection(r, root, "local");
  return db;
}

// Carries the contents of navigation.yaml to load_from_dir, which uses the vehicle name to find
// the third file and passes only the route on.
struct NavigationConfig {
  std::string vehicle;
  RouteConfig route;
};

// A vehicle id names one file in "vehicles/": it may not lead elsewhere.
// The ".yaml" appended to it keeps even "" and ".." inside the directory,
// so only a separator or a NUL byte (which would cut the path short) is
// refused.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 2 makes the NUL part of the set; without it the view would end there and
  // only the slash would be searched for.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

NavigationConfig read_navigation(Reader& r, const YAML::Node& root) {
  NavigationConfig nav;
  if (!r.open_mapping(root, "a mapping")) return nav;
  // Fetched separately so that the error below can give a position. The built-in name passes the
  // check, so the node is defined whenever that error is raised.
  const YAML::Node vehicle = Reader::find(root, "vehicle");
  nav.vehicle = r.with_default<std::string>(root, "vehicle", &Reader::text, "norvik_e");
  if (!r.failed() && !is_plain_file_name(nav.vehicle)) {
    r.fail(vehicle, "vehicle: invalid value: expected a file name without '/'");
  }
  const YAML::Node route = Reader::find(root, "route");
  if (!route.IsDefined()) {
    r.fail(root, "missing field `route`");
    return nav;
  }
  if (!r.open_mapping(route, "a route mapping")) return nav;
  using Slot = std::pair<const char*, Coordinate*>;
  // Pairs each key with the field it fills, so both ends are required and read alike, start before
  // end.
  for (auto [key, target] : {Slot{"start", &nav.route.start}, Slot{"end", &nav.route.end}}) {
    const YAML::Node node = Reader::find(route, key);
    if (!node.IsDefined()) {
      r.fail(route, "missing field `" + std::string(key) + "`");
      return nav;
    }
    *target = read_coordinate(r, node);
  }
  // The type is spelled out because the fallback is a character literal, which would otherwise be
  // deduced as a different type from the parser's result.
  nav.route.profile = r.with_default<std::string>(route, "profile", &Reader::text, "car-fast");
  nav.route.avoid_tolls = r.with_default(route, "avoid_tolls", &Reader::flag_map, FlagByName{});
  return nav;
}

EvConfig read_vehicle(Reader& r, const YAML::Node& root) {
  EvConfig v;
  if (!r.open_mapping(root, "a mapping")) return v;
  v.name = r.optional(root, "name", &Reader::text);
  // The fallback is the value the fresh record already holds, so the built-in numbers live in
  // EvConfig alone. Fields read with optional() have no fallback here and stay unset when the key
  // is absent or null.
  v.vehicle_mass_kg = r.with_default(root, "vehicle_mass_kg", &Reader::f32, v.vehicle_mass_kg);
  v.battery_capacity_kwh =
      r.with_default(root, "battery_capacity_kwh", &Reader::f32, v.battery_capacity_kwh);
  v.base_consumption_wh_per_km = r.with_default(root, "base_consumption_wh_per_km",
                                                &Reader::f32, v.base_consumption_wh_per_km);
  v.regen_efficiency = r.with_default(root, "regen_efficiency", &Reader::f32, v.regen_efficiency);
  v.motor_efficiency = r.with_default(root, "motor_efficiency", &Reader::f32, v.motor_efficiency);
  v.aero_factor = r.with_default(root, "aero_factor", &Reader::f32, v.aero_factor);
  v.time_weight_wh_per_s = r.optional(root, "time_weight", &Reader::f32);
  v.road_class_factors =
      r.with_default(root, "road_class_factors", &Reader::float_map, FloatByName{});
  v.speed_table = r.with_default(root, "speed_table", &Reader::float_map, FloatByName{});
  v.initial_charge_kwh = r.optional(root, "initial_charge_kwh", &Reader::f32);
  v.min_charge_kwh = r.optional(root, "min_charge_kwh", &Reader::f32);
  // The key and the field have different names; the number is stored as read, without conversion.
  v.charge_target_fraction =
      r.with_default(root, "charge_target_pct", &Reader::f32, v.charge_target_fraction);
  v.max_charge_power_kw = r.optional(root, "max_charge_power_kw", &Reader::f32);
  v.plug_types = r.with_default(root, "plug_types", &Reader::texts, std::vector<std::string>{});
  v.forecast_drive_speed_factor = r.optional(root, "forecast_drive_speed_factor", &Reader::f32);
  v.forecast_intersection_delay_s = r.optional(root, "forecast_intersection_delay_s", &Reader::f32);
  v.forecast_intersection_min_out_degree =
      r.optional(root, "forecast_intersection_min_out_degree", &Reader::u32);
  return v;
}

// Reads and parses one file; a read failure is wrapped in `read_message`, a
// parse failure in `parse_message`.
template <class T>
common::Result<T> load_file(const fs::path& path, T (*read)(Reader&, const YAML::Node&),
                            const std::string& read_message, const std::string& parse_message) {
  common::Result<std::string> text = read_text_file(path);
  if (!text.ok()) return std::move(text).error().context(read_message);
  common::Result<YAML::Node> root = load_one_document(*text);
  if (!root.ok()) return std::move(root).error().context(parse_message);
  // One Reader for each file: it keeps its first error and has no reset.
  Reader reader;
  T record = read(reader, *root);
  if (reader.failed()) return reader.take_error().context(parse_message);
  return record;
}

// A path with a NUL byte would be cut short by the system calls, so it names
// nothing.
bool names_directory(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  // With an error code, a missing or unreadable path gives false instead of an exception.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

common::Result<Config> Config::load_from_dir(std::string_view dir) {
  fs::path config_dir(dir);
  if (!names_directory(config_dir)) {
    // Tried relative to the working directory, so "config" becomes "../../config". An absolute
    // path replaces the prefix when joined, and the second attempt then tests the same directory
    // again.
    const fs::path fallback = fs::path("../..") / fs::path(dir);
    if (!names_directory(fallback)) {
      return common::Error("Config directory not found: '" + std::string(dir) +
                           "' (also tried '" + fallback.string() + "')");
    }
    config_dir = fallback;
  }

  const fs::path database_path = config_dir / "database.yaml";
  auto database = load_file<DatabaseConfig>(database_path, &read_database,
                                            "Failed to read " + database_path.string(),
                                            "Failed to parse " + database_path.string());
  if (!database.ok()) return std::move(database).error();

  const fs::path navigation_path = config_dir / "navigation.yaml";
  auto navigation = load_file<NavigationConfig>(navigation_path, &read_navigation,
                                                "Failed to read " + navigation_path.string(),
                                                "Failed to parse " + navigation_path.string());
  if (!navigation.ok()) return std::move(navigation).error();

  // Depends on the navigation file having loaded: its vehicle name has been checked for separators
  // there, and "abc" leads to vehicles/abc.yaml.
  const fs::path vehicle_path = config_dir / "vehicles" / (navigation->vehicle + ".yaml");
  auto vehicle = load_file<EvConfig>(
      vehicle_path, &read_vehicle,
      "Failed to read vehicle config '" + vehicle_path.string() + "'. Available vehicles are in " +
          config_dir.string() + "/vehicles/",
      "Failed to parse vehicle config: " + vehicle_path.string());
  if (!vehicle.ok()) return std::move(vehicle).error();

  return Config{std::move(navigation->route), std::move(*vehicle), std::move(*database)};
}

}  // namespace velmora_routing
