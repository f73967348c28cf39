// The stored state at its limits, through the real server binary: a
// telemetry index of max_telemetry_sessions entries and a navigation state
// of max_stored_plans plans, every text at its limit and every byte one that
// JSON escapes, written with the server's own writers. Then:
//   start-up: fork to the port accepting, to the first answered
//     ListSessions and GetRoutePlan (target under 3 s on two cores);
//   reply times at the limits (target under 1 s), each a full index write:
//     StopSession (a session started with label and tags at their limits;
//     its stop prunes the oldest), UpdateSessionLabel, DeleteSession, while
//     a SetRoutePlan at the limits has the navigation state rewritten;
//   the server's resident memory idle with no state, after the start with
//     the state, and its peak (target under 256 MB, see request_limits.h).
// Run by hand, pinned and not: taskset -c 0,1 build/bench/telemetry/state_at_limits_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "ostrane/admin/artifact_store.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "proto/admin.grpc.pb.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrane;
using Clock = std::chrono::steady_clock;
using ostrane_bench::ms_since;
using ostrane_bench::status_mb;

const std::string escaped_label(limits::max_label_bytes, '\x01');
const std::vector<std::string> escaped_tags(limits::max_tags, std::string(limits::max_tag_bytes, '\x1f'));

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends, before a server is started on it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Ids as the recorder makes them (the only ones an index holds), an hour
// apart from 2001 on, so that none meets a session started now.
size_t write_max_index(const fs::path& dir) {
  std::vector<SessionMeta> sessions(limits::max_telemetry_sessions);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SessionMeta& m = sessions[i];
    // The id depends on i alone: entry 24 is 24 * 3600 = 86,400 seconds, one day, after entry 0.
    // The rounds in main rebuild ids with the same formula, so a change to the base or the step
    // must be made there too.
    m.session_id = session_id_at(978'307'200 + int64_t(i) * 3600);
    m.label = escaped_label;
    m.tags = escaped_tags;
    // Values chosen for the length of their text: 19 digits, still within int64, and a minus sign
    // for the times, which makes 20 characters.
    m.start_unix_ms = m.end_unix_ms = -1'234'567'890'123'456'789;
    m.sample_count = 1'234'567'890'123'456'789;
    // Written out, this is 24 characters: a sign, 17 significant digits and a three-digit negative
    // exponent.
    m.distance_km = m.avg_wh_per_km = -1.2345678901234567e-300;
  }
  const std::string text = session_index_text(sessions).value();
  write_text(dir / session_index_file_name, text);
  return text.size();
}

// The number comes first and the filler after it, so ids differ although they share a length: in
// "p1" a 0x01 follows the 1 where "p10" has a 0. This holds while the limit leaves room for all
// the digits. main calls this again to name a stored plan.
std::string plan_session_id(size_t i) {
  std::string id = "p" + std::to_string(i);
  id.resize(limits::max_session_id_bytes, '\x01');
  return id;
}

size_t write_max_navigation_state(const fs::path& dir) {
  // Both coordinates are long as text yet valid as degrees: the first is practically zero, the
  // second lies just inside -180.
  const Waypoint point{-1.2345678901234567e-300, -179.12345678901234, escaped_label};
  SessionRoutePlan plan;
  plan.start = plan.end = point;
  plan.waypoints.assign(limits::max_plan_waypoints, point);
  plan.profile = std::string(limits::max_text_bytes, '\x1f');
  plan.ev_mode = true;
  SessionPlanMap plans;
  // emplace drops an entry whose key is already there, so a repeated id would leave the state
  // short of its limit without any error.
  for (size_t i = 0; i < limits::max_stored_plans; ++i) plans.emplace(plan_session_id(i), plan);
  const std::string text = serialize_navigation_state(plans, {true, 47.0, 8.0, escaped_label}).value();
  write_text(dir / "navigation_session.json", text);
  return text.size();
}

::routing::RoutePlan max_plan(const std::string& session_id) {
  ::routing::RoutePlan plan;
  // The id decides which stored plan this one takes the place of. The label, profile and waypoint
  // count match the seeded plans, so a replacement stays near their size; the coordinates are
  // shorter as text, which matters little beside the escaped labels.
  plan.set_session_id(session_id);
  auto point = [](::routing::RouteWaypoint* w) {
    w->set_latitude(47.1);
    w->set_longitude(8.1);
    w->set_label(escaped_label);
  };
  point(plan.mutable_start());
  point(plan.mutable_end());
  for (size_t i = 0; i < limits::max_plan_waypoints; ++i) point(plan.add_waypoints());
  plan.set_profile(std::string(limits::max_text_bytes, '\x1f'));
  plan.set_ev_mode(true);
  return plan;
}

void set_deadline(grpc::ClientContext& context, int seconds = 60) {
  // The deadline is a point in time, fixed when this runs, so it is set just before the call. A
  // gRPC client context serves one call, which is why every request here has its own. Without a
  // deadline a server that hangs would hang the bench as well.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, which main
// ensures by running at least one round. The median is the element at size / 2: the third of five,
// and for an even count the upper of the two middle ones, the third of four.
void print_times(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-34s min %7.1f  median %7.1f  max %7.1f ms  (%zu calls)\n", what, ms.front(), ms[ms.size() / 2],
              ms.back(), ms.size());
}

// The files of an earlier version at its limits, made by today's writers
// (whose formats have not changed). Sizes in bytes, in order.
std::vector<size_t> write_earlier_limits(const fs::path& dir) {
  // The sizes in this function are plain numbers rather than limits:: constants, so the files keep
  // these sizes when the current limits change. run_earlier_limits compares the server's counts
  // with the same numbers.
  std::vector<SessionMeta> sessions(3'000);
  for (size_t i = 0; i < sessions.size(); ++i) {
    SessionMeta& m = sessions[i];
    m.session_id = session_id_at(978'307'200 + int64_t(i) * 3600);
    m.label = "drive " + std::to_string(i);
    // 120 letters and an eight-digit number make 128 bytes. The number keeps its eight digits for
    // every i here, from 10000000 to 10002999.
    for (int t = 0; t < 64; ++t) m.tags.push_back(std::string(120, char('a' + t % 26)) + std::to_string(10'000'000 + i));
    // The same second as in the id, in milliseconds. Each session lasts 1,800,000 ms, half an
    // hour, so it ends before the next one starts an hour later; 18,000 samples in that time are
    // ten a second.
    m.start_unix_ms = (978'307'200 + int64_t(i) * 3600) * 1000;
    m.end_unix_ms = m.start_unix_ms + 1'800'000;
    m.sample_count = 18'000;
    m.distance_km = 31.4;
    m.avg_wh_per_km = 162.5;
  }
  const std::string index = session_index_text(sessions).value();
  write_text(dir / "telemetry" / session_index_file_name, index);

  SessionPlanMap plans;
  for (size_t i = 0; i < 1'000; ++i) {
    SessionRoutePlan plan;
    plan.start = plan.end = Waypoint{47.0 + double(i) / 1e4, 8.0, "start"};
    // Waypoints step by 0.001 degrees, from 47.0 to 47.099, and the second coordinate shifts by
    // 0.0001 per plan, so no two plans have the same route. The plan is made anew in each pass, so
    // waypoints do not pile up.
    for (size_t w = 0; w < 100; ++w) plan.waypoints.push_back({47.0 + double(w) / 1e3, 8.0 + double(i) / 1e4, "via"});
    plan.profile = "ev-default";
    plans.emplace("plan " + std::to_string(i), std::move(plan));
  }
  const std::string nav = serialize_navigation_state(plans, {true, 47.0, 8.0, "Home"}).value();
  write_text(dir / "state" / "navigation_session.json", nav);

  ostrane::admin::ArtifactStore store;
  for (int i = 0; i < 3'000; ++i) {
    const std::string id = "a" + std::to_string(10'000 + i);
    // Record 0 is the one active artifact, the others are pending. Just the records are written
    // here, not the graph files their paths name. The ids run from a10000 to a12999, so the later
    // upload, "one-more", cannot meet one of them.
    store.artifacts.push_back({id, (dir / "admin" / "graph_artifacts" / (id + "-routing_graph.bin")).string(),
                               "stable", i, std::string(64, 'f'), i == 0, i == 0 ? "active" : "pending"});
  }
  const std::string artifacts = ostrane::admin::serialize_artifact_store(store).value();
  write_text(dir / "admin" / "graph_artifacts.json", artifacts);
  // The caller reads these by position: index, navigation state, artifact store.
  return {index.size(), nav.size(), artifacts.size()};
}

struct Listed {
  // -1 stands for a call that failed, so it can be told from a server that answered with an empty
  // list, 0.
  int sessions = -1, artifacts = -1;
  bool plan_found = false, upload_listed = false;
};

// Makes three independent calls. One that fails leaves its fields at their defaults and the others
// still run, so the caller sees which part of the state is absent.
Listed list_state(int port, const std::string& plan_id, const std::string& upload_id) {
  auto channel = ostrane::testing::loopback_channel(port);
  Listed out;
  grpc::ClientContext list_context;
  set_deadline(list_context);
  // Lets the call wait for the connection to come up instead of failing at the first refused
  // attempt. The two calls after it use the channel this one has connected.
  list_context.set_wait_for_ready(true);
  ::navigation::TlmListSessionsRequest request;
  // One entry is enough, since the count is taken from total_count and not from the entries
  // returned. This keeps the listing out of the start-up time.
  request.set_max_results(1);
  ::navigation::TlmListSessionsResponse sessions;
  if (::navigation::TelemetryLogService::NewStub(channel)->ListSessions(&list_context, request, &sessions).ok()) {
    out.sessions = sessions.total_count();
  }
  grpc::ClientContext plan_context;
  set_deadline(plan_context);
  ::routing::GetRoutePlanRequest plan_request;
  plan_request.set_session_id(plan_id);
  ::routing::GetRoutePlanResponse plan;
  // A plan counts as found when the call succeeded and the reply says so. The && also sets the
  // order: the reply is read after the call has filled it.
  out.plan_found = ::routing::NavigationSessionService::NewStub(channel)
                       ->GetRoutePlan(&plan_context, plan_request, &plan)
                       .ok() &&
                   plan.found();
  grpc::ClientContext artifacts_context;
  set_deadline(artifacts_context);
  ::admin::ListGraphArtifactsResponse artifacts;
  if (::admin::AdminService::NewStub(channel)->ListGraphArtifacts(&artifacts_context, {}, &artifacts).ok()) {
    out.artifacts = artifacts.artifacts_size();
    for (const auto& a : artifacts.artifacts()) out.upload_listed = out.upload_listed || a.artifact_id() == upload_id;
  }
  return out;
}

// One rewrite of each file: a plan replaced, a session started and
// stopped, one more artifact uploaded. False when a call failed.
bool rewrite_each(int port, const std::string& plan_id, const std::string& upload_id) {
  auto channel = ostrane::testing::loopback_channel(port);
  // Runs the call once and prints its time whether it succeeded or not. The time covers all the
  // callable does, so for SetRoutePlan it includes making the stub and building the request.
  auto timed = [](const char* what, auto call) {
    const Clock::time_point start = Clock::now();
    const bool ok = call();
    std::printf("  %-44s %7.1f ms%s\n", what, ms_since(start), ok ? "" : "  FAILED");
    return ok;
  };
  // plan_id names a plan already stored, so this replaces one and the count stays at 1,000.
  bool ok = timed("SetRoutePlan (1,000 plans rewritten)", [&] {
    grpc::ClientContext context;
    set_deadline(context);
    ::routing::SetRoutePlanRequest request;
    *request.mutable_plan() = max_plan(plan_id);
    ::routing::SetRoutePlanResponse reply;
    return ::routing::NavigationSessionService::NewStub(channel)->SetRoutePlan(&context, request, &reply).ok();
  });
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel);
  grpc::ClientContext start_context;
  set_deadline(start_context);
  ::navigation::TlmStartSessionResponse started;
  // The call stands before "&& ok" here and in the two steps below, so it runs even when an
  // earlier step failed. With ok first, short-circuiting would skip it. This start is not timed;
  // it provides the session that StopSession ends.
  ok = telemetry->StartSession(&start_context, {}, &started).ok() && started.success() && ok;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few records
  ok = timed("StopSession (3,001 entries written)", [&] {
    grpc::ClientContext context;
    set_deadline(context);
    ::navigation::TlmStopSessionResponse stopped;
    return telemetry->StopSession(&context, {}, &stopped).ok() && stopped.success();
  }) && ok;
  ok = timed("UploadGraphArtifact (3,001 records written)", [&] {
    grpc::ClientContext context;
    set_deadline(context);
    ::admin::UploadGraphArtifactRequest request;
    // A new id adds a record, 3,000 + 1, which the check after the restart counts. The content is
    // a few bytes, so the time is mostly that of rewriting the store.
    request.set_artifact_id(upload_id);
    request.set_file_data("graph bytes");
    ::admin::UploadGraphArtifactResponse reply;
    return ::admin::AdminService::NewStub(channel)->UploadGraphArtifact(&context, request, &reply).ok() &&
           reply.success();
  }) && ok;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the navigation write after the reply ends
  return ok;
}

// Starts the server twice on one directory: first to read the seeded files and rewrite each, then
// to show that the rewritten files load again. Returns 0 when both passes match the expected
// counts, otherwise 1, which main passes on as the exit code.
int run_earlier_limits() {
  const fs::path dir = fs::temp_directory_path() / ("ostrane-earlier-limits-" + std::to_string(::getpid()));
  const std::vector<size_t> bytes = write_earlier_limits(dir);
  std::printf("\nearlier limits: index of 3,000 entries with 64 tags of 128 bytes %.1f MB; navigation state of "
              "1,000 plans of 100 waypoints %.1f MB; artifact store of 3,000 records %.1f MB\n",
              bytes[0] / 1e6, bytes[1] / 1e6, bytes[2] / 1e6);
  // Both servers get this same map, so the second reads what the first has written.
  const std::map<std::string, std::string> env = {{"TELEMETRY_DIR", (dir / "telemetry").string()},
                                                  {"OSTRANE_STATE_DIR", (dir / "state").string()},
                                                  {"ADMIN_DATA_DIR", (dir / "admin").string()},
                                                  {"OSTRANE_EDGE_ONLY", "true"}};
  const std::string plan_id = "plan 7", upload_id = "one-more";
  bool ok = true;
  {
    // Taken before the server object is made, so the time to the first answers includes creating
    // the process.
    const Clock::time_point forked = Clock::now();
    ostrane::testing::ServerProcess server(env);
    if (!ostrane_bench::wait_for_port(server.port(), std::chrono::seconds(60))) {
      // The comma operator prints first and then yields 1 as the return value.
      return std::fprintf(stderr, "server did not start\n%s", server.stderr_text().c_str()), 1;
    }
    const Listed at_start = list_state(server.port(), plan_id, upload_id);
    std::printf("start-up: first answers %.0f ms; %d sessions, plan %s, %d artifacts\n", ms_since(forked),
                at_start.sessions, at_start.plan_found ? "found" : "NOT FOUND", at_start.artifacts);
    std::printf("after start: VmRSS %.1f MB, VmHWM %.1f MB\n", status_mb(server.pid(), "VmRSS"),
                status_mb(server.pid(), "VmHWM"));
    ok = at_start.sessions == 3'000 && at_start.plan_found && at_start.artifacts == 3'000;
    ok = rewrite_each(server.port(), plan_id, upload_id) && ok;
    std::printf("after the rewrites: VmRSS %.1f MB, VmHWM (peak) %.1f MB\n", status_mb(server.pid(), "VmRSS"),
                status_mb(server.pid(), "VmHWM"));
  }
  {
    ostrane::testing::ServerProcess server(env);
    if (!ostrane_bench::wait_for_port(server.port(), std::chrono::seconds(60))) {
      return std::fprintf(stderr, "server did not start again\n%s", server.stderr_text().c_str()), 1;
    }
    const Listed again = list_state(server.port(), plan_id, upload_id);
    std::printf("after a restart: %d sessions, plan %s, %d artifacts, the upload %s; VmHWM %.1f MB\n",
                again.sessions, again.plan_found ? "found" : "NOT FOUND", again.artifacts,
                again.upload_listed ? "listed" : "NOT LISTED", status_mb(server.pid(), "VmHWM"));
    // One more than was seeded, for sessions and artifacts alike: the session started and stopped,
    // and the upload. The plan was replaced, so it must still be found under its old id.
    ok = ok && again.sessions == 3'001 && again.plan_found && again.artifacts == 3'001 && again.upload_listed;
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that, like 0 or a negative
  // argument, to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  {
    // The block ends this server before the seeded one is started, so the idle figure comes from a
    // process that has loaded none of the files made below.
    ostrane::testing::ServerProcess empty;
    if (!empty.wait_ready()) return std::fprintf(stderr, "server did not start\n"), 1;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("idle with no state: VmRSS %.1f MB\n", status_mb(empty.pid(), "VmRSS"));
  }

  const fs::path dir = fs::temp_directory_path() / ("ostrane-state-at-limits-" + std::to_string(::getpid()));
  const size_t index_bytes = write_max_index(dir / "telemetry");
  const size_t nav_bytes = write_max_navigation_state(dir / "state");
  std::printf("telemetry index: %zu sessions, %.1f MB; navigation state: %zu plans, %.1f MB\n",
              limits::max_telemetry_sessions, index_bytes / 1e6, limits::max_stored_plans, nav_bytes / 1e6);

  const Clock::time_point forked = Clock::now();
  ostrane::testing::ServerProcess server({{"TELEMETRY_DIR", (dir / "telemetry").string()},
                                          {"OSTRANE_STATE_DIR", (dir / "state").string()},
                                          {"OSTRANE_EDGE_ONLY", "true"}});
  if (!ostrane_bench::wait_for_port(server.port(), std::chrono::seconds(60))) {
    std::fprintf(stderr, "server did not start\n%s", server.stderr_text().c_str());
    return 1;
  }
  const double port_ms = ms_since(forked);
  auto channel = ostrane::testing::loopback_channel(server.port());
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel);
  auto sessions = ::routing::NavigationSessionService::NewStub(channel);
  {
    grpc::ClientContext context;
    set_deadline(context);
    context.set_wait_for_ready(true);
    ::navigation::TlmListSessionsRequest request;
    request.set_max_results(1);
    ::navigation::TlmListSessionsResponse reply;
    const grpc::Status status = telemetry->ListSessions(&context, request, &reply);
    // This and plan_ms are both counted from the fork, so they add up and are not call times: with
    // 900 ms here and 950 ms for the plan, GetRoutePlan itself took about 50 ms.
    const double list_ms = ms_since(forked);
    grpc::ClientContext plan_context;
    set_deadline(plan_context);
    ::routing::GetRoutePlanRequest plan_request;
    plan_request.set_session_id(plan_session_id(0));
    ::routing::GetRoutePlanResponse plan_reply;
    const grpc::Status plan_status = sessions->GetRoutePlan(&plan_context, plan_request, &plan_reply);
    const double plan_ms = ms_since(forked);
    std::printf("start-up: port accepting %.0f ms, first ListSessions %.0f ms (%s, %d sessions), "
                "first GetRoutePlan %.0f ms (%s)\n",
                port_ms, list_ms, status.ok() ? "ok" : status.error_message().c_str(), reply.total_count(), plan_ms,
                plan_status.ok() && plan_reply.found() ? "found" : "NOT FOUND");
  }
  // VmRSS is the resident size now, VmHWM its highest since the process began. The later VmHWM
  // reading therefore includes the start-up peak and cannot be lower than this one.
  std::printf("after start with the state: VmRSS %.1f MB, VmHWM %.1f MB\n", status_mb(server.pid(), "VmRSS"),
              status_mb(server.pid(), "VmHWM"));

  std::vector<double> stop_ms, label_ms, delete_ms;
  for (int round = 0; round < rounds; ++round) {
    // One session id per second: the next start waits for a new second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {  // has the navigation state rewritten at its limits while the index is
      // Replaces plan number round, an id already stored while round is below max_stored_plans, so
      // the count stays at the limit. A failure here does not end the run, unlike one of the
      // telemetry calls below.
      grpc::ClientContext context;
      set_deadline(context);
      ::routing::SetRoutePlanRequest request;
      *request.mutable_plan() = max_plan(plan_session_id(size_t(round)));
      ::routing::SetRoutePlanResponse reply;
      (void)sessions->SetRoutePlan(&context, request, &reply);
    }
    {
      grpc::ClientContext context;
      set_deadline(context);
      ::navigation::TlmStartSessionRequest request;
      request.set_label(escaped_label);
      for (const std::string& tag : escaped_tags) request.add_tags(tag);
      ::navigation::TlmStartSessionResponse reply;
      const grpc::Status status = telemetry->StartSession(&context, request, &reply);
      // Two separate results: the status tells whether the call went through, success whether the
      // server started the session.
      if (!status.ok() || !reply.success()) {
        std::fprintf(stderr, "StartSession: %s %s\n", status.error_message().c_str(), reply.message().c_str());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few records
    const Clock::time_point stop_start = Clock::now();
    grpc::ClientContext stop_context;
    set_deadline(stop_context);
    ::navigation::TlmStopSessionResponse stopped;
    const grpc::Status stop_status = telemetry->StopSession(&stop_context, {}, &stopped);
    stop_ms.push_back(ms_since(stop_start));
    // A failed call ends the bench, so the printed times come from rounds that went through.
    if (!stop_status.ok() || !stopped.success()) return std::fprintf(stderr, "StopSession failed\n"), 1;

    // Entries well inside the index: the oldest ones go to pruning.
    const std::string id = session_id_at(978'307'200 + int64_t(2'000 + round) * 3600);
    const Clock::time_point label_start = Clock::now();
    grpc::ClientContext label_context;
    set_deadline(label_context);
    ::navigation::TlmUpdateLabelRequest label_request;
    label_request.set_session_id(id);
    label_request.set_label(escaped_label);
    for (const std::string& tag : escaped_tags) label_request.add_tags(tag);
    ::navigation::TlmUpdateLabelResponse labelled;
    const grpc::Status label_status = telemetry->UpdateSessionLabel(&label_context, label_request, &labelled);
    label_ms.push_back(ms_since(label_start));
    if (!label_status.ok()) return std::fprintf(stderr, "UpdateSessionLabel failed\n"), 1;

    const Clock::time_point delete_start = Clock::now();
    grpc::ClientContext delete_context;
    set_deadline(delete_context);
    ::navigation::TlmSessionIdRequest delete_request;
    // Each round deletes a different entry. It exists while 3,000 + round is below
    // max_telemetry_sessions, which bounds the useful number of rounds.
    delete_request.set_session_id(session_id_at(978'307'200 + int64_t(3'000 + round) * 3600));
    ::navigation::TlmDeleteSessionResponse deleted;
    const grpc::Status delete_status = telemetry->DeleteSession(&delete_context, delete_request, &deleted);
    delete_ms.push_back(ms_since(delete_start));
    if (!delete_status.ok()) return std::fprintf(stderr, "DeleteSession failed\n"), 1;
  }
  print_times("StopSession (index write, prune)", stop_ms);
  print_times("UpdateSessionLabel", label_ms);
  print_times("DeleteSession", delete_ms);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last navigation write ends
  std::printf("at the end: VmRSS %.1f MB, VmHWM (peak) %.1f MB\n", status_mb(server.pid(), "VmRSS"),
              status_mb(server.pid(), "VmHWM"));
  fs::remove_all(dir);
  // The exit code comes from these checks. The times and memory above are printed for the reader
  // and not compared with the targets.
  return run_earlier_limits();
}
