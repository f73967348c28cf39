// routing.SearchService: free-text place search over the place-search index
// that the runtime state loaded at start.
//
// A query must hold at least two characters once Unicode white space is
// trimmed, but is searched exactly as sent. The hit limit is clamped to
// 1..100, and a positive `near_radius_m` biases the ranking towards the
// near point. Each successful search is counted in the request metrics,
// which log the running average; refusals count and log nothing.
//
// Thread safety: the service holds only runtime-state handles; searches run
// at once under the search runtime's read lock, each reading and scoring
// its index files on the blocking pool (a common token in a country index
// means hundreds of thousands of reads, which must not hold a runtime
// worker).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/routing/runtime_state.h"
#include "ostrane/runtime/blocking_pool.h"
#include "proto/routing.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class SearchServiceImpl final {
 public:
  // Searches read and score on `pool`, which must outlive the service.
  explicit SearchServiceImpl(RuntimeState state, runtime::BlockingPool& pool = runtime::BlockingPool::global())
      : state_(std::move(state)), pool_(&pool) {}

  // The hits of `query`, best first. INVALID_ARGUMENT "query must be at
  // least 2 chars", FAILED_PRECONDITION "Core search artifacts are not
  // loaded", INTERNAL "Search failed: " and the search's error.
  asio::awaitable<common::Result<::routing::SearchLocationsResponse, grpc::Status>> search_locations(
      ::routing::SearchLocationsRequest request) const;

  // Adds the rows of routing.SearchService to `table`.
  static void register_rows(std::shared_ptr<const SearchServiceImpl> service, dispatch::MethodTable& table);

 private:
  const RuntimeState state_;
  runtime::BlockingPool* const pool_;
};

}  // namespace ostrane
