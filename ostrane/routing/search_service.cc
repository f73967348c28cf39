/*
 * Turns a place-search request into a call on the loaded search runtime, and its hits into the
 * reply. The request is checked first, so a refused query neither waits for the search lock nor
 * occupies a pool thread. The read lock is then held until the handler ends, because the pool job
 * uses the runtime by reference. A success is recorded just before the reply, with a time that
 * includes waiting for the lock and the pool.
 */
#include "ostrane/routing/search_service.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/base/shown_path.h"
#include "ostrane/dispatch/method_table.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

constexpr std::string_view log_target = "ostrane::routing::search_service";

constexpr int32_t min_limit = 1;
constexpr int32_t max_limit = 100;

// Code points of valid UTF-8 (the request decoder has checked it): every
// byte that does not continue a sequence starts one.
size_t code_point_count(std::string_view text) {
  // Continuation bytes have the top bits 10. U+00E9 is C3 A9: C3 masks to C0 and counts, A9 masks
  // to 80 and does not, giving 1.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::optional<routing::BiasPoint> bias_point(const ::routing::SearchLocationsRequest& request) {
  // Not greater than 0 (NaN included): no bias, whatever the coordinates.
  if (!(request.near_radius_m() > 0)) return std::nullopt;
  return routing::BiasPoint{request.near_latitude(), request.near_longitude(), request.near_radius_m()};
}

void fill_hit(const routing::SearchDocHit& hit, ::routing::SearchHit& out) {
  out.set_id(hit.id);
  out.set_code_a(hit.code_a);
  out.set_code_b(hit.code_b);
  // Real codes widen to 0..65534, so -1 cannot collide with one.
  out.set_code_c(hit.code_c == 0xFFFF ? -1 : int32_t(hit.code_c));
  out.set_latitude(double(hit.lat));
  out.set_longitude(double(hit.lon));
  out.set_text(hit.text);
  out.set_score(hit.score);
}

}  // namespace

asio::awaitable<common::Result<::routing::SearchLocationsResponse, grpc::Status>>
SearchServiceImpl::search_locations(::routing::SearchLocationsRequest request) const {
  const auto started = std::chrono::steady_clock::now();
  OSTRANE_CHECK_LIMIT(limits::check_text("query", request.query(), limits::max_text_bytes));
  // Counts characters, not bytes, so one three-byte character is refused. A query such as "a b"
  // passes but has no token of two characters, so it succeeds with no hits.
  if (code_point_count(velmora_routing::trim_white_space(request.query())) < 2) {
    co_return invalid_argument("query must be at least 2 chars");
  }
  // Clamped before the cast, since a negative limit would become an enormous size_t: -5 and 0 give
  // 1, 500 gives 100.
  const size_t limit = size_t(std::clamp(request.limit(), min_limit, max_limit));
  const std::optional<routing::BiasPoint> bias = bias_point(request);

  auto guard = co_await state_.search_runtime->lock.read();
  if (!state_.search_runtime->runtime) {
    co_return status_of(common::ErrorKind::failed_precondition, "Core search artifacts are not loaded");
  }
  const routing::CoreSearchRuntime& runtime = *state_.search_runtime->runtime;
  const std::string& query = request.query();
  // The job borrows the runtime, query and bias, so the guard and the request must stay untouched
  // until it finishes.
  auto searched = co_await run_blocking_job(*pool_, [&runtime, &query, limit, &bias] {
    return runtime.search(query, limit, bias);
  });
  // Two results are nested: the outer one carries a failure of the pool job as a ready status, the
  // inner one the search's own error.
  if (!searched.ok()) co_return std::move(searched).error();
  common::Result<std::vector<routing::SearchDocHit>>& hits = searched.value();
  // The reply names the index's files within its directory; the log line
  // has their full paths.
  if (!hits.ok()) co_return internal(log_target, with_paths_within(hits.error(), runtime.dir()), "Search failed: ");
  ::routing::SearchLocationsResponse response;
  response.mutable_hits()->Reserve(int(hits->size()));
  for (const routing::SearchDocHit& hit : *hits) fill_hit(hit, *response.add_hits());
  // Counted while the search lock is still held: search lock, then metrics.
  co_await state_.metrics->record_search(std::chrono::steady_clock::now() - started, log_target);
  co_return response;
}

void SearchServiceImpl::register_rows(std::shared_ptr<const SearchServiceImpl> service,
                                      dispatch::MethodTable& table) {
  // The handler's copy of the shared pointer keeps the service alive for as long as the handler
  // exists.
  table.add_unary<::routing::SearchLocationsRequest, ::routing::SearchLocationsResponse>(
      "/routing.SearchService/SearchLocations",
      [service](::routing::SearchLocationsRequest request) { return service->search_locations(std::move(request)); });
}

}  // namespace ostrane
