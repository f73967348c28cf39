// Telemetry sessions churned through the real server binary while every
// durable writer is busy, the server killed with SIGKILL at a random moment
// and started again on the same directories, and what came back checked
// against what was acknowledged.
//
// One client thread runs the chain that reuses ids: start, stop, relabel,
// delete, and at once a start in the same second (which takes the deleted
// id once its delete is written). A second thread relabels and deletes the
// sessions the first hands over. Beside them: trip-meter saves,
// destinations, route plans, auto-record toggles and artifact uploads.
//
// The model is kept per generation of an id, never by the order in which
// replies arrive: two threads' replies may come in either order, and a
// delete answered after a new session took its id was still done before
// that session began. An operation whose reply never came (the kill) may
// or may not have happened (a delete cut short is sent again after the
// restart); everything acknowledged must be there.
//
// Not thread-safe as a whole: one owner calls cycle(); the threads it runs
// share the model under one mutex. Owns the server process and its
// directories.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/admin.grpc.pb.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_test_support.h"

namespace ostrane::testing {

struct ChurnFigures {
  int cycles = 0;
  int stops_acknowledged = 0;
  int deletes_acknowledged = 0;
  int labels_acknowledged = 0;
  int same_second_reuses = 0;  // a start that took the id just deleted
  int in_flight_starts_recovered = 0;  // a start cut short whose session came back as "Recovered"
  int other_writes = 0;        // acknowledged writes of the other writers
  int lost = 0;                // acknowledged sessions missing or wrong after a restart
  std::vector<std::string> faults;  // what was wrong, first ones only
};

class SessionChurn {
 public:
  explicit SessionChurn(uint32_t seed) : random_(seed) { connect(); }

  bool ready() const { return ready_; }
  const ChurnFigures& figures() const { return figures_; }

  // Runs every writer for `run_for`, kills the server, starts it again and
  // checks it. False when the server did not come back.
  bool cycle(std::chrono::milliseconds run_for) {
    if (!ready_) return false;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : current_) {
        if (s->state == Session::stopped) handed_.push_back(s);
      }
    }
    killed_ = false;
    std::vector<std::thread> threads;
    threads.emplace_back([this] { chain(); });
    threads.emplace_back([this] { relabel_and_delete(); });
    threads.emplace_back([this] { other_writers(); });
    std::this_thread::sleep_for(run_for);
    killed_ = true;  // first: a call failing from here on failed by the kill
    ::kill(server_.pid(), SIGKILL);
    for (auto& t : threads) t.join();
    server_.kill_and_restart();
    connect();
    if (ready_) check();
    ++figures_.cycles;
    return ready_;
  }

 private:
  struct Session {
    enum State { recording, stopping, stopped, deleting, deleted } state = recording;
    std::string id;
    std::string label;                         // the acknowledged one
    std::optional<std::string> pending_label;  // in flight at the kill
  };
  using SessionPtr = std::shared_ptr<Session>;

  void connect() {
    ready_ = server_.wait_ready();
    if (!ready_) {
      fault("server did not start: " + server_.stderr_text());
      return;
    }
    auto channel = loopback_channel(server_.port());
    telemetry_ = ::navigation::TelemetryLogService::NewStub(channel);
    trip_meters_ = ::navigation::TripMetersPersistenceService::NewStub(channel);
    navigation_ = ::navigation::NavigationService::NewStub(channel);
    plans_ = ::routing::NavigationSessionService::NewStub(channel);
    admin_ = ::admin::AdminService::NewStub(channel);
  }

  void fault(const std::string& text) {
    std::lock_guard lock(mu_);
    if (figures_.faults.size() < 20) figures_.faults.push_back(text);
  }

  // One call; a failure not caused by the kill is a fault.
  template <class Call>
  bool call(const char* what, Call&& rpc) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status status = rpc(context);
    if (!status.ok() && !killed_) fault(std::string(what) + " failed: " + status.error_message());
    return status.ok();
  }

  int draw(int n) {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int>(0, n - 1)(random_);
  }

  // A started session becomes the id's current generation. The one it
  // replaces must have been deleted (or be being deleted) by then.
  SessionPtr begin_session(const std::string& id, const std::string& label) {
    auto s = std::make_shared<Session>();
    s->id = id;
    s->label = label;
    std::lock_guard lock(mu_);
    if (auto it = current_.find(id); it != current_.end()) {
      const Session::State old = it->second->state;
      if (old != Session::deleted && old != Session::deleting && figures_.faults.size() < 20) {
        figures_.faults.push_back("id " + id + " handed out while its session was not deleted");
      }
      it->second->state = Session::deleted;  // superseded
    }
    current_[id] = s;
    return s;
  }

  void set_state(const SessionPtr& s, Session::State state) {
    std::lock_guard lock(mu_);
    s->state = state;
  }

  std::optional<std::string> start(const std::string& label) {
    ::navigation::TlmStartSessionRequest request;
    request.set_label(label);
    ::navigation::TlmStartSessionResponse reply;
    if (!call("StartSession", [&](auto& c) { return telemetry_->StartSession(&c, request, &reply); })) {
      start_in_flight_ = true;
      return std::nullopt;
    }
    if (!reply.success()) {
      fault("StartSession refused: " + reply.message());
      return std::nullopt;
    }
    return reply.session_id();
  }

  bool stop(const SessionPtr& s) {
    set_state(s, Session::stopping);
    ::navigation::TlmStopSessionResponse reply;
    if (!call("StopSession", [&](auto& c) { return telemetry_->StopSession(&c, {}, &reply); })) return false;
    std::lock_guard lock(mu_);
    s->state = Session::stopped;
    ++figures_.stops_acknowledged;
    return true;
  }

  bool relabel(const SessionPtr& s, const std::string& label) {
    {
      std::lock_guard lock(mu_);
      s->pending_label = label;
    }
    ::navigation::TlmUpdateLabelRequest request;
    request.set_session_id(s->id);
    request.set_label(label);
    ::navigation::TlmUpdateLabelResponse reply;
    const auto update = [&](auto& c) { return telemetry_->UpdateSessionLabel(&c, request, &reply); };
    if (!call("UpdateSessionLabel", update)) return false;
    if (!reply.success()) fault("relabel of " + s->id + " found no session");
    std::lock_guard lock(mu_);
    s->pending_label.reset();
    s->label = label;
    ++figures_.labels_acknowledged;
    return true;
  }

  bool remove(const SessionPtr& s) {
    set_state(s, Session::deleting);
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(s->id);
    ::navigation::TlmDeleteSessionResponse reply;
    if (!call("DeleteSession", [&](auto& c) { return telemetry_->DeleteSession(&c, request, &reply); })) return false;
    if (!reply.success()) fault("delete of " + s->id + " found no session");
    std::lock_guard lock(mu_);
    s->state = Session::deleted;
    ++figures_.deletes_acknowledged;
    return true;
  }

  // Start, stop, relabel; then either delete and start again at once (the
  // same second, so the deleted id comes back) or hand the session over.
  void chain() {
    std::optional<std::string> just_deleted;
    for (int n = 0; !killed_; ++n) {
      const std::string label = "s" + std::to_string(n);
      const std::optional<std::string> id = start(label);
      if (!id) return;
      if (just_deleted && *id == *just_deleted) {
        std::lock_guard lock(mu_);
        ++figures_.same_second_reuses;
      }
      just_deleted.reset();
      const SessionPtr s = begin_session(*id, label);
      std::this_thread::sleep_for(std::chrono::milliseconds(draw(60)));
      if (!stop(s)) return;
      if (draw(2) == 0 && !relabel(s, label + "-r")) return;
      if (draw(2) == 0) {
        if (!remove(s)) return;
        just_deleted = s->id;
      } else {
        std::lock_guard lock(mu_);
        handed_.push_back(s);
      }
    }
  }

  void relabel_and_delete() {
    for (int n = 0; !killed_; ++n) {
      SessionPtr s;
      {
        std::lock_guard lock(mu_);
        if (!handed_.empty()) {
          s = handed_.front();
          handed_.pop_front();
        }
      }
      if (!s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (draw(5) == 0) {
        if (!relabel(s, "h" + std::to_string(n))) return;
        std::lock_guard lock(mu_);
        handed_.push_back(s);
      } else if (!remove(s)) {
        return;
      }
    }
  }

  // Trip meters (checked after the restart), destinations, plans,
  // auto-record toggles (checked) and artifact uploads, round robin.
  void other_writers() {
    while (!killed_) {
      const int i = ++writes_sent_;
      bool ok = false;
      switch (i % 5) {
        case 0: {
          ::navigation::SetTripMetersStateRequest request;
          request.mutable_state()->mutable_current_trip()->set_distance_km(i);
          ::navigation::SetTripMetersStateResponse reply;
          trip_sent_ = i;
          const auto save = [&](auto& c) { return trip_meters_->SetTripMetersState(&c, request, &reply); };
          ok = call("SetTripMetersState", save) && reply.success();
          if (ok) trip_acknowledged_ = i;
          break;
        }
        case 1: {
          ::navigation::SetDestinationRequest request;
          request.mutable_destination()->set_latitude(48.0 + i * 1e-5);
          request.mutable_destination()->set_longitude(11.5);
          request.set_name("Home");
          ::navigation::SetDestinationResponse reply;
          ok = call("SetDestination", [&](auto& c) { return navigation_->SetDestination(&c, request, &reply); });
          break;
        }
        case 2: {
          ::routing::SetRoutePlanRequest request;
          request.mutable_plan()->set_session_id("plan" + std::to_string(i % 8));
          request.mutable_plan()->set_profile("car");
          request.mutable_plan()->mutable_start()->set_latitude(48.1);
          request.mutable_plan()->mutable_end()->set_latitude(48.2 + i * 1e-5);
          ::routing::SetRoutePlanResponse reply;
          ok = call("SetRoutePlan", [&](auto& c) { return plans_->SetRoutePlan(&c, request, &reply); });
          break;
        }
        case 3: {
          const bool enabled = (i / 5) % 2 == 1;
          ::navigation::TlmSetAutoRecordRequest request;
          request.set_enabled(enabled);
          ::navigation::TlmSetAutoRecordResponse reply;
          auto_sent_ = enabled;
          ok = call("SetAutoRecord", [&](auto& c) { return telemetry_->SetAutoRecord(&c, request, &reply); });
          if (ok) auto_acknowledged_ = enabled;
          break;
        }
        case 4: {
          ::admin::UploadGraphArtifactRequest request;
          request.set_artifact_id("artifact" + std::to_string(i % 4));
          request.set_file_data(artifact_bytes);
          request.set_sha256_hex(artifact_sha256);
          request.set_uploaded_by("churn");
          ::admin::UploadGraphArtifactResponse reply;
          ok = call("UploadGraphArtifact", [&](auto& c) { return admin_->UploadGraphArtifact(&c, request, &reply); });
          break;
        }
      }
      if (!ok && killed_) return;
      std::lock_guard lock(mu_);
      figures_.other_writes += ok;
    }
  }

  // Every session the index lists, by id.
  std::map<std::string, ::navigation::TlmSessionInfo> listed() {
    std::map<std::string, ::navigation::TlmSessionInfo> out;
    for (int offset = 0;; offset += 500) {
      ::navigation::TlmListSessionsRequest request;
      request.set_max_results(500);
      request.set_offset(offset);
      ::navigation::TlmListSessionsResponse reply;
      if (!call("ListSessions", [&](auto& c) { return telemetry_->ListSessions(&c, request, &reply); })) return out;
      for (const auto& info : reply.sessions()) out[info.session_id()] = info;
      if (reply.sessions_size() < 500) return out;
    }
  }

  void lost(const std::string& text) {
    fault(text);
    std::lock_guard lock(mu_);
    ++figures_.lost;
  }

  // Runs with the writers' threads joined: the model is the caller's alone.
  static constexpr uint64_t record_bytes = 96;  // one session record on disk

  void check() {
    const std::filesystem::path dir = server_.dir() / "telemetry";
    // A session recording at the kill comes back through recovery, which
    // the server runs after it starts answering: wait until every session
    // whose file is there is listed (or the wait ends, and check says what
    // is missing).
    std::map<std::string, ::navigation::TlmSessionInfo> found;
    ostrane_test::eventually([&] {
      found = listed();
      for (const auto& [id, s] : current_) {
        if (s->state == Session::deleted || s->state == Session::deleting) continue;
        std::error_code ec;
        if (!found.contains(id) && std::filesystem::file_size(dir / (id + ".tlm"), ec) >= record_bytes) return false;
      }
      return true;
    });
    handed_.clear();
    for (auto& [id, s] : current_) {
      auto it = found.find(id);
      const bool listed = it != found.end();
      std::error_code ec;
      const uint64_t size = std::filesystem::file_size(dir / (id + ".tlm"), ec);
      // Listed again, only a start cut short by the kill may have taken
      // the id (the loop below).
      if (s->state == Session::deleted) continue;
      if (s->state == Session::deleting) {
        // Cut short, a delete may have removed the file but not yet the
        // entry: the client sends it again, as any client would.
        if (listed) {
          remove(s);
          found.erase(it);
        }
        s->state = Session::deleted;
        continue;
      }
      // Recording at the kill with not one whole record written: recovery
      // leaves such a file unindexed, and no stop of it was acknowledged.
      if (!listed && s->state != Session::stopped && !ec && size < record_bytes) {
        s->state = Session::deleted;
        continue;
      }
      if (!listed || ec) {
        lost("session " + id + (listed ? " lost its file" : " is not listed") + " (state " +
             std::to_string(int(s->state)) + ")");
        s->state = Session::deleted;
        continue;
      }
      const auto& info = it->second;
      const bool label_ok = info.label() == s->label || (s->pending_label && info.label() == *s->pending_label) ||
                            (s->state != Session::stopped && info.label() == "Recovered");
      if (!label_ok) lost("session " + id + " has label '" + info.label() + "', not '" + s->label + "'");
      // A recovered file may end in a partial record, which is not counted.
      const uint64_t whole = s->state == Session::stopped ? size : size - size % 96;
      if (whole != info.sample_count() * 96) {
        lost("session " + id + " lists " + std::to_string(info.sample_count()) + " records, its file holds " +
             std::to_string(size) + " bytes");
      }
      s->state = Session::stopped;
      s->label = info.label();
      s->pending_label.reset();
      found.erase(it);
    }
    // A start whose reply never came may have left one recovered session,
    // under any free id: a deleted one too.
    for (const auto& [id, info] : found) {
      if (start_in_flight_ && info.label() == "Recovered") {
        start_in_flight_ = false;
        ++figures_.in_flight_starts_recovered;
        auto s = std::make_shared<Session>();
        s->id = id;
        s->label = info.label();
        s->state = Session::stopped;
        current_[id] = s;
        continue;
      }
      fault("session " + id + " ('" + info.label() + "') " +
            (current_.contains(id) ? "was deleted and is listed again" : "was never started"));
    }
    start_in_flight_ = false;
    std::erase_if(current_, [](const auto& entry) { return entry.second->state == Session::deleted; });
    check_other_writers();
  }

  void check_other_writers() {
    ::navigation::GetTripMetersStateResponse trip;
    if (call("GetTripMetersState", [&](auto& c) { return trip_meters_->GetTripMetersState(&c, {}, &trip); })) {
      const double km = trip.state().current_trip().distance_km();
      if (km < trip_acknowledged_ || km > trip_sent_) {
        fault("trip meters hold " + std::to_string(km) + ", acknowledged " + std::to_string(trip_acknowledged_.load()));
      }
    }
    ::navigation::TlmSessionStatusResponse status;
    if (call("GetSessionStatus", [&](auto& c) { return telemetry_->GetSessionStatus(&c, {}, &status); })) {
      if (status.active()) fault("a session is active after the restart");
      if (status.auto_record_enabled() != auto_acknowledged_ && status.auto_record_enabled() != auto_sent_) {
        fault("auto-record setting lost");
      }
    }
  }

  static constexpr const char* artifact_bytes = "churn artifact";
  // sha256sum of artifact_bytes.
  static constexpr const char* artifact_sha256 = "e3ed4dc643fc45015ce8e42505ac4ffc3991b520ab04b3b2b7153109aad00f69";

  ServerProcess server_;
  std::unique_ptr<::navigation::TelemetryLogService::Stub> telemetry_;
  std::unique_ptr<::navigation::TripMetersPersistenceService::Stub> trip_meters_;
  std::unique_ptr<::navigation::NavigationService::Stub> navigation_;
  std::unique_ptr<::routing::NavigationSessionService::Stub> plans_;
  std::unique_ptr<::admin::AdminService::Stub> admin_;
  bool ready_ = false;
  std::atomic<bool> killed_{false};
  std::atomic<bool> start_in_flight_{false};
  std::atomic<int> writes_sent_{0};  // across cycles, so the trip meters only grow
  std::atomic<int> trip_sent_{0}, trip_acknowledged_{0};
  std::atomic<bool> auto_sent_{false}, auto_acknowledged_{false};

  std::mutex mu_;
  std::mt19937 random_;                        // guarded by mu_
  std::map<std::string, SessionPtr> current_;  // guarded by mu_; the newest generation of each id
  std::deque<SessionPtr> handed_;              // guarded by mu_; stopped sessions for the second thread
  ChurnFigures figures_;                       // guarded by mu_
};

}  // namespace ostrane::testing
