// The limits every handler applies at its edge to request fields that are
// repeated, or texts the server stores, iterates or echoes: one table, so
// that no single request (up to 4 MiB) can make the server hold, write or
// compute without bound. A request over a limit is answered
// INVALID_ARGUMENT "<field>: ..." naming the limit, and nothing is
// changed. The state-file writers rely on these limits to stay inside what
// their readers accept. Most state writes end before the reply; the
// navigation state (destination, route plans) and the index after an
// automatic stop are written after it, so a write of theirs that fails
// cannot reach the client: it is logged at ERROR with the path and the
// cause, and the change lives only in memory until a later write succeeds.
//
// The memory budget these limits are sized from. On the car the process's
// own resident memory (pages of the mapped graph files not counted: the
// kernel drops them) stays under 256 MB whatever clients send, but for a
// reply larger than its reservation held for a client that never reads
// it (the replies row: 284.1 MB with the largest artifact list). MB here
// is 10^6 bytes.
//   fixed:  idle server 30, transport 61.0 (144 connections, 128 open
//           and 16 being closed, of 96 KB: a frame in progress, 16
//           acknowledgements owed; 640 open calls with 8 KiB header lists
//           over all of them; 8 continued header blocks of 32 KiB;
//           1,024 reset calls with such lists; transport/transport_limits.h),
//           service log buffer 8 MiB = 8.4, console queue 1 MiB = 1.0, one
//           maximal request in flight (4 MiB read, decoded, copied once)
//           12.6: 113.0 MB. grpc's 64 MiB resource
//           quota bounds the same transport memory once more, as a last
//           resort.
//   stored state at its limits, and as large as its reader lets a file
//   written under the larger limits of earlier versions make it. Each
//   state file is parsed as it is read and written as its text is made, so
//   neither its text nor its JSON tree is ever held whole: a file costs
//   the state built of it, one element's tree while it is read, and a
//   64 KiB buffer while it is written. Each reader counts the state it
//   builds against its own bound and moves aside a file past it; a file
//   of more than 256 MiB, which no version's reader took, is moved aside
//   unread.
//     telemetry index: the entries read at start, each counted at least as
//       one at today's limits (a relabel may replace it), at most 40
//       (3,200 entries with every text at the earlier limits, 64 tags of
//       128 bytes); entries of today's limits, 5,000 of 1,656 B, and as
//       many more a write under way still holds, 16.6 (which the tree of
//       the entry being read and the parser's input take at start); a
//       write's buffer 0.1: 56.7 MB.
//     navigation state: the plans read at start, each counted at least as
//       one at today's limits (13.1 kB, which may replace it), at most 16
//       (1,000 plans of 100 waypoints, the earlier limits, with labels of
//       up to 64 bytes and profiles of up to 2 kB); 250 plans of today's
//       limits 3.3; the same again for the copy a write takes (or at
//       start, the tree of the plan being read, the rest of the file and
//       the parser's input); a write's buffer 0.1: 38.7 MB.
//     artifact store: max_graph_artifacts records of 4,944 B with every
//       text at its limit, 19.8 (or 29,000 short records an earlier
//       version wrote); one artifact call at a time reads it (the tree of
//       a record and of the rest, the parser's input: 0.9) and writes it
//       (the sort's buffer, a write's buffer: 0.5): 20.7 MB.
//     the stored plans' cached routes: 500,000 points of 16 B = 8.0 MB.
//     trip meters (64 counters): under 1 MB.
//   replies held for clients (dispatch/reply_limits.h): a call holds a
//     reservation of 1 MiB (64 KiB for the bridge's pulls and commands)
//     from the moment it is let in until its handler returns, then its
//     reply until it is written (an open stream 128 KiB); calls are let
//     in only while all connections hold less than 8 MiB, or, for a
//     connection holding nothing unwritten, 16 MiB: 17 MiB with the last
//     one's reservation. A handler about to build a larger reply asks for
//     room first, given while the others hold less than 8 MiB (calls
//     waiting for room aside): 8 MiB more, and the one largest reply
//     given room last. The largest of each kind: a ListGraphArtifacts
//     reply of max_graph_artifacts records at most 19.8 MB (its records'
//     memory above bounds it), a tile 16 MiB, a ListSessions page 1 MiB;
//     a route's points are bounded by the graph, not these limits (3.6 MB
//     through 200 waypoints across Andorra): 26.2 MB + 19.8 MB = 46.0 MB.
//     A call waiting for room holds what its search made (a route's
//     points), one such call for each connection at most beside those
//     the 8 MiB lets in.
//     Each connection and each address is let in no call, and given no
//     room, while it holds 4 MiB.
//   total 284.1 MB with the largest artifact list held, 255.9 MB with
//   every reply within its reservation: past the 256 MB by the list
//   alone, which takes a store at its limits and a client that never
//   reads it. At rest
//   the stored state at today's limits keeps ~20 MB, inside the 64 MB
//   over idle the process returns to once clients stop. The state-file
//   headers check these figures (session_index_format.h,
//   nav_persistence_format.h, artifact_store.h, trip_meters_store.h). A
//   file written under larger limits loads whole within its reader's
//   bound: what is over a count limit is pruned or refused as each limit
//   says, and nothing else is cut.
//
// Thread safety: constants and pure functions.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace ostrane::limits {

// Points of one route request (waypoints, node ids to route through).
inline constexpr size_t max_route_waypoints = 1'000;
// Intermediate waypoints of one stored route plan (SetRoutePlan, and the
// plan StartCarNavigation stores): a trip's stops, not a route's shape.
inline constexpr size_t max_plan_waypoints = 25;
// Navigation sessions holding a stored route plan at once, whichever call
// stores it (SetRoutePlan, the plan a started navigation leaves); a head
// unit keeps a few. A state file over it (written under larger limits) loads
// whole; a plan for a new session is refused until plans are cleared.
inline constexpr size_t max_stored_plans = 250;
// Route points kept in memory, over all stored plans, of the last route
// planned for each (a cache no call reads back): 8 MB at 16 bytes a point.
// A route that would pass it leaves its plan with no cached route.
inline constexpr size_t max_cached_route_points = 500'000;
// Node ids of one request (EstimateRouteTimesV2; EnsureNodesLoaded refuses all).
inline constexpr size_t max_node_ids = 1'000'000;
// Session ids (navigation and telemetry, and the one StreamGps prints).
inline constexpr size_t max_session_id_bytes = 128;
// Labels: a telemetry session's, a waypoint's, a destination's name.
inline constexpr size_t max_label_bytes = 256;
// Tags of one telemetry session, and the bytes of one tag. An index entry
// over them (written under larger limits) loads and is kept as it is; a
// relabel must meet them.
inline constexpr size_t max_tags = 8;
inline constexpr size_t max_tag_bytes = 32;
// Stopped telemetry sessions kept in the index: at the limit, a stop
// prunes the oldest, as the storage budget does (so an index over it
// loads whole and the next stop prunes it down).
inline constexpr size_t max_telemetry_sessions = 5'000;
// Extra trip counters of the trip-meter state, and the bytes of a name.
inline constexpr size_t max_trip_counters = 64;
inline constexpr size_t max_trip_counter_name_bytes = 128;
// Graph artifact ids and channels.
inline constexpr size_t max_artifact_id_bytes = 128;
inline constexpr size_t max_channel_bytes = 64;
// Records of the graph artifact store, which are never removed: an upload
// or registration of a new id beyond them is refused, and one that
// replaces the record of its id is not. A store over it (written by a
// version without this limit) reads whole while its records fit the
// memory of this many at their limits.
inline constexpr size_t max_graph_artifacts = 4'000;
// File system paths, including the terminating NUL the kernel counts.
inline constexpr size_t max_path_bytes = PATH_MAX - 1;
// Parameters of one admin job, and the bytes of a key or a value.
inline constexpr size_t max_job_parameters = 32;
inline constexpr size_t max_job_parameter_bytes = 4'096;
// Any other stored or echoed text: profile names, who asked, queries,
// Ping's message.
inline constexpr size_t max_text_bytes = 4'096;
// Toll-country overrides of one route request.
inline constexpr size_t max_toll_overrides = 256;
// Bytes of one ListSessions page: a page of entries written under the
// earlier limits (8 KiB each) would otherwise be as large as the index. A
// page holds fewer sessions than asked when one more would pass it; its
// total count is still the whole index's. Within the reservation every
// call holds while it is built (dispatch/reply_limits.h).
inline constexpr size_t max_session_page_bytes = size_t{1} << 20;

// The most bytes the reader of a small state file, read whole, takes: its
// text with every limit reached (its limits have not changed since they
// were set) and an eighth more, so that a file the server wrote always
// reads back and one far beyond its row is never held. A larger file is
// moved aside at start.
constexpr size_t state_file_limit(size_t bytes_at_limits) { return bytes_at_limits + bytes_at_limits / 8; }

using Check = common::Result<void, grpc::Status>;

// INVALID_ARGUMENT "<field>: at most <max> allowed, got <count>" when
// count > max.
Check check_count(std::string_view field, size_t count, size_t max);

// INVALID_ARGUMENT "<field>: longer than <max> bytes" when text is.
Check check_text(std::string_view field, std::string_view text, size_t max);

// INVALID_ARGUMENT "<field>: coordinates must be finite" when either is
// NaN or infinite.
Check check_finite(std::string_view field, double latitude, double longitude);

// INVALID_ARGUMENT "<field>: must be finite" when `value` is NaN or
// infinite: a stored number the state file's JSON could not hold.
Check check_finite(std::string_view field, double value);

// The points of a request (any repeated message with latitude() and
// longitude(), and label() where it has one): at most `max` of them, each
// finite, each label within max_label_bytes.
template <class Points>
Check check_waypoints(std::string_view field, const Points& points, size_t max) {
  if (Check count = check_count(field, size_t(points.size()), max); !count) return count;
  for (const auto& p : points) {
    if (Check finite = check_finite(field, p.latitude(), p.longitude()); !finite) return finite;
    if constexpr (requires { p.label(); }) {
      if (Check label = check_text(field, p.label(), max_label_bytes); !label) return label;
    }
  }
  return common::Ok{};
}

// The fields a route-planning request shares (CalculateRouteV2 with
// max_route_waypoints, StartCarNavigation with max_plan_waypoints): session
// id, waypoints, profile, toll overrides.
template <class Request>
Check check_route_plan_request(const Request& request, size_t max_waypoints) {
  if (Check c = check_text("session_id", request.session_id(), max_session_id_bytes); !c) return c;
  if (Check c = check_waypoints("waypoints", request.waypoints(), max_waypoints); !c) return c;
  if (Check c = check_text("profile", request.profile(), max_text_bytes); !c) return c;
  return check_count("toll_overrides", size_t(request.toll_overrides_size()), max_toll_overrides);
}

}  // namespace ostrane::limits

// Ends the calling handler coroutine with the check's status on failure.
#define OSTRANE_CHECK_LIMIT(check)                                  \
  do {                                                              \
    if (auto ostrane_limit_check = (check); !ostrane_limit_check) { \
      co_return std::move(ostrane_limit_check).error();             \
    }                                                               \
  } while (0)
