// routing.SearchService in-process: the query, limit and bias rules, the
// refusals with their exact texts, the hit fields and the request metrics,
// counted and logged for successful searches only.
#include "ostrane/routing/search_service.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/runtime/runtime.h"
#include "routing_store/testing/core_search_index_writer.h"
#include "tests/ostrane/routing/runtime_state_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using routing_store::testing::TestSearchDoc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr const char* log_prefix = "ostrane::routing::search_service";

std::vector<int64_t> ids(const ::routing::SearchLocationsResponse& response) {
  std::vector<int64_t> out;
  for (const auto& hit : response.hits()) out.push_back(hit.id());
  return out;
}

::routing::SearchLocationsRequest request_of(const std::string& query, int32_t limit = 10) {
  ::routing::SearchLocationsRequest request;
  // The near_* fields stay unset; a test that wants a bias point sets them on the returned
  // request.
  request.set_query(query);
  request.set_limit(limit);
  return request;
}

class SearchServiceTest : public ::testing::Test {
 protected:
  // A runtime state without place search, or with an index of `docs`.
  RuntimeState state(const std::vector<TestSearchDoc>* docs) {
    // With a null `docs` the inner runtime stays empty, which is the state the service answers
    // with FAILED_PRECONDITION.
    RuntimeState s = test_support::empty_runtime_state();
    if (docs) {
      auto manifest = routing_store::testing::write_core_search_index(dir_.path(), *docs);
      EXPECT_TRUE(manifest.ok());
      auto runtime = routing::CoreSearchRuntime::load_from_manifest(*manifest);
      EXPECT_TRUE(runtime.ok()) << runtime.error().debug();
      // The runtime is moved into the optional that the state's search_runtime already holds, so
      // the service finds it through the state.
      s.search_runtime->runtime.emplace(std::move(runtime).value());
    }
    return s;
  }

  common::Result<::routing::SearchLocationsResponse, grpc::Status> search(
      const SearchServiceImpl& service, ::routing::SearchLocationsRequest request) {
    // Drives the service's coroutine to its end on rt_ while the test thread waits, so a test can
    // check counts and log lines right after the call.
    return rt_.block_on(service.search_locations(std::move(request)));
  }

  // Reads the counter from the state, not from a service, so it covers the requests of every
  // service built on that state.
  uint64_t search_count(const RuntimeState& s) { return rt_.block_on(s.metrics->snapshot()).search_requests; }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"search_service"};
};

TEST_F(SearchServiceTest, RefusalsKeepTheirTextsAndCountNothing) {
  const std::vector<TestSearchDoc> docs = {{1, 47.0f, 8.0f, 0, 0, 0, "Bahnhofstraße"}};
  const RuntimeState with_index = state(&docs);
  const RuntimeState without_index = state(nullptr);
  struct Case {
    std::string name;
    // Points to one of the two states above, which must outlive the cases. Sharing them lets the
    // counts after the loop cover all refusals at once.
    const RuntimeState* state;
    std::string query;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string too_short = "query must be at least 2 chars";
  const Case cases[] = {
      {"empty", &with_index, "", grpc::StatusCode::INVALID_ARGUMENT, too_short},
      {"blanks only", &with_index, " \t\n ", grpc::StatusCode::INVALID_ARGUMENT, too_short},
      {"one letter in blanks", &with_index, "  a  ", grpc::StatusCode::INVALID_ARGUMENT, too_short},
      {"one letter in Unicode blanks", &with_index, "\u3000a\u00a0", grpc::StatusCode::INVALID_ARGUMENT, too_short},
      {"one two-byte letter", &with_index, "\u00e4", grpc::StatusCode::INVALID_ARGUMENT, too_short},
      {"no index", &without_index, "Bahnhof", grpc::StatusCode::FAILED_PRECONDITION,
       "Core search artifacts are not loaded"},
  };
  // The capture starts before the loop, so a log line written by any of the refusals would show up
  // in the final check.
  ostrane_test::LogCapture log(log_prefix);
  for (const Case& c : cases) {
    SearchServiceImpl service(*c.state);
    auto outcome = search(service, request_of(c.query));
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().error_code(), c.code) << c.name;
    EXPECT_EQ(outcome.error().error_message(), c.message) << c.name;
  }
  EXPECT_EQ(search_count(with_index), 0u);
  EXPECT_EQ(search_count(without_index), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SearchServiceTest, HitsCarryTheRecordAndTheSearchGetsTheQueryAsSent) {
  // The three values of code_c cover the cases of its conversion: 0xFFFF is sent as -1, 0 as 0,
  // and 65534, the neighbour of the special value, as itself.
  const std::vector<TestSearchDoc> docs = {
      {10, 47.5f, 8.25f, 7, 255, 0xFFFF, "Ringstraße Nord"},
      {11, 47.25f, 8.5f, 0, 0, 0, "Ringstraße Süd"},
      {12, 46.0f, 9.0f, 1, 2, 65534, "Marktplatz"},
  };
  const RuntimeState s = state(&docs);
  SearchServiceImpl service(s);
  // Two letters with blanks around them pass; so do two two-byte letters.
  for (const std::string query : {"  ri  ", "\u00e4\u00f6"}) {
    auto outcome = search(service, request_of(query));
    ASSERT_TRUE(outcome.ok()) << query << ": " << outcome.error().error_message();
  }
  auto outcome = search(service, request_of(" ringstraße "));
  ASSERT_TRUE(outcome.ok()) << outcome.error().error_message();
  // The ids are compared without order, since the two texts differ in length and so may differ in
  // score. The position of record 10 is worked out next, and 1 - north is then the other hit.
  ASSERT_THAT(ids(*outcome), UnorderedElementsAre(10, 11));
  const int north = outcome->hits(0).id() == 10 ? 0 : 1;
  EXPECT_GE(outcome->hits(0).score(), outcome->hits(1).score());
  const ::routing::SearchHit& first = outcome->hits(north);
  EXPECT_EQ(first.code_a(), 7);
  EXPECT_EQ(first.code_b(), 255);
  EXPECT_EQ(first.code_c(), -1);
  // The record holds floats and the reply doubles. Widening a float is exact, so the comparison
  // needs no tolerance.
  EXPECT_EQ(first.latitude(), double(47.5f));
  EXPECT_EQ(first.longitude(), double(8.25f));
  EXPECT_EQ(first.text(), "Ringstraße Nord");
  EXPECT_GT(first.score(), 0.0);
  // A code of 0 stays off the wire; the largest real code is sent as is.
  EXPECT_EQ(outcome->hits(1 - north).code_c(), 0);
  auto market = search(service, request_of("marktplatz"));
  ASSERT_TRUE(market.ok());
  // This has to be an ASSERT, because hits(0) below needs an element to exist.
  ASSERT_EQ(market->hits_size(), 1);
  EXPECT_EQ(market->hits(0).code_c(), 65534);
  // Nothing found is an empty list.
  auto none = search(service, request_of("Hauptbahnhof"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->hits_size(), 0);
}

// Reading and scoring the candidates is file work: it goes to the blocking
// pool, never onto a runtime worker.
TEST_F(SearchServiceTest, SearchesRunOnTheBlockingPool) {
  const std::vector<TestSearchDoc> docs = {{10, 47.5f, 8.25f, 0, 0, 0, "Ringstraße Nord"}};
  // Declared before the pool, because the pool's start hook refers to it and must not outlive it.
  std::atomic<int> threads_started{0};
  // The hook stands in for the pool's own way of starting threads: it counts the start and then
  // runs the pool's loop on a detached thread.
  runtime::BlockingPool pool(runtime::BlockingPool::Options{.test_start_thread = [&](std::function<void()> body) {
    ++threads_started;
    std::thread(std::move(body)).detach();
  }});
  SearchServiceImpl service(state(&docs), pool);
  auto outcome = search(service, request_of("ringstraße"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().error_message();
  EXPECT_THAT(ids(*outcome), UnorderedElementsAre(10));
  // The pool had no thread before, so one search handed to it starts exactly one. A search run
  // directly on a worker of rt_ would leave the count at 0.
  EXPECT_EQ(threads_started.load(), 1);
}

TEST_F(SearchServiceTest, LimitIsClampedAndBiasNeedsAPositiveRadius) {
  std::vector<TestSearchDoc> docs;
  // 120 matches are more than the cap of 100, so the case with limit 500 shows the clamp and not a
  // shortage of documents. The latitudes rise by 0.01 from 47.0, which puts document 50 at about
  // 47.5.
  for (int64_t i = 0; i < 120; ++i) docs.push_back({i, 47.0f + 0.01f * float(i), 8.0f, 0, 0, 0, "Weg"});
  const RuntimeState s = state(&docs);
  SearchServiceImpl service(s);
  struct Case {
    std::string name;
    int32_t limit;
    int want;
  };
  // Limits below 1 are raised to 1, so 0 and -5 still give one hit; 3 passes unchanged and 500
  // comes down to 100.
  for (const Case& c : {Case{"zero", 0, 1}, Case{"negative", -5, 1}, Case{"three", 3, 3}, Case{"above", 500, 100}}) {
    auto outcome = search(service, request_of("weg", c.limit));
    ASSERT_TRUE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome->hits_size(), c.want) << c.name;
  }
  // Equal scores keep document order; a bias point near document 50 puts it
  // first, a radius of 0, negative or NaN is no bias at all.
  struct BiasCase {
    std::string name;
    double radius_m;
    int64_t want_first;
  };
  for (const BiasCase& c : {BiasCase{"positive", 500.0, 50}, BiasCase{"zero", 0.0, 0}, BiasCase{"negative", -1.0, 0},
                            BiasCase{"nan", std::nan(""), 0}}) {
    // With a limit of 1 the reply holds just the best hit: document 50 when the bias counts,
    // document 0 when the scores tie.
    auto request = request_of("weg", 1);
    // This is the same float expression that placed document 50, widened afterwards, so the bias
    // point lies on that document without a rounding gap.
    request.set_near_latitude(double(47.0f + 0.01f * 50.0f));
    request.set_near_longitude(8.0);
    request.set_near_radius_m(c.radius_m);
    auto outcome = search(service, std::move(request));
    ASSERT_TRUE(outcome.ok()) << c.name;
    EXPECT_THAT(ids(*outcome), ElementsAre(c.want_first)) << c.name;
  }
}

TEST_F(SearchServiceTest, FailedSearchIsInternalAndUncounted) {
  const std::vector<TestSearchDoc> docs = {{1, 47.0f, 8.0f, 0, 0, 0, "Ringstraße"}};
  const RuntimeState s = state(&docs);
  SearchServiceImpl service(s);
  const std::string docs_path = dir_.file("core-search-docs.bin");
  // The state has already loaded the index, so the missing file comes to light when the search
  // opens it.
  fs::remove(docs_path);
  ostrane_test::LogCapture log(log_prefix);
  auto outcome = search(service, request_of("ringstraße"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::INTERNAL);
  // The reply names the file within the index's directory; the log line has
  // its full path.
  EXPECT_EQ(outcome.error().error_message(), "Search failed: Failed to open core-search-docs.bin");
  EXPECT_EQ(search_count(s), 0u);
  // Checked with ASSERT because the lines after it index into the list.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR Search failed: Failed to open core-search-docs.bin")) << log.lines()[0];
  // The path is looked for anywhere in the line, so the test leaves open where after the short
  // message it stands.
  EXPECT_NE(log.lines()[0].find(docs_path), std::string::npos) << log.lines()[0];
}

TEST_F(SearchServiceTest, EachSuccessIsCountedAndLogged) {
  const std::vector<TestSearchDoc> docs = {{1, 47.0f, 8.0f, 0, 0, 0, "Ringstraße"}};
  const RuntimeState s = state(&docs);
  SearchServiceImpl service(s);
  // The telemetry lines are written at INFO, so the capture is opened for that level.
  ostrane_test::LogCapture log(log_prefix, "info");
  ASSERT_TRUE(search(service, request_of("ringstraße")).ok());
  // A search that finds nothing is still a success, so it adds to the count and writes its own
  // line.
  ASSERT_TRUE(search(service, request_of("nothing here")).ok());
  EXPECT_EQ(search_count(s), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("INFO Search telemetry: request_ms="));
  // The second line already says 2, so a request is counted before its telemetry line is written
  // and the total includes the request being logged.
  EXPECT_THAT(lines[1], HasSubstr(", total_requests=2, avg_ms="));
}

}  // namespace
}  // namespace ostrane
