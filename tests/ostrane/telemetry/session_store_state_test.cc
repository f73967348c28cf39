// The pruning pass over the session store's state: what it chooses, what
// it leaves, and the removal of the chosen files once the index without
// them is on disk; the storage total it measures.
#include "ostrane/telemetry/session_store_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using telemetry_test::write_file;

// A pass as the store runs it: surveyed and applied under its lock,
// measured between without it.
void prune_pass(SessionStoreState& state, const SessionMeta* adding) {
  const PruneSurvey survey = survey_for_prune(state, adding);
  prune_old_sessions(state, survey, measure_for_prune(survey));
}

// The removal after an index write of `saved_version`, as the store runs it.
void remove_written_pruned(SessionStoreState& state, uint64_t saved_version) {
  const std::vector<std::string> ids = take_removable_pruned(state, saved_version);
  remove_session_files(state.dir, ids);
  forget_pruned(state, ids);
}

// Pruning by the storage budget, oldest first; never the session being
// added, nor one whose delete is under way, and nothing by bytes while the
// index was left unread (the directory's other files may be the sessions
// it names). A pass only chooses: every file stays until the index without
// its entry is on disk, and the bytes of files chosen before count as gone.
TEST(TelemetryPruneTest, ThresholdAndUndeletableFiles) {
  struct Case {
    const char* name;
    int64_t threshold_delta;  // threshold = total of the directory + delta
    bool dir_in_place_of_oldest;
    std::vector<std::string> want_left;
    const char* adding = "";    // the entry just added
    const char* deleting = "";  // an entry whose delete is under way
    bool index_left_unread = false;
    bool pruned_before = false;  // s0 (1000 bytes) chosen by an earlier pass, its file still there
  };
  for (const Case& c : std::vector<Case>{
           {"at the threshold", 0, false, {"s1", "s2", "s3"}},
           {"one byte above", -1, false, {"s2", "s3"}},
           {"far above", -1'000'000, false, {}},
           {"oldest file is a directory", -1, true, {"s2", "s3"}},
           {"far above, the newest being added", -1'000'000, false, {"s3"}, "s3"},
           {"far above, the oldest being deleted", -1'000'000, false, {"s1"}, "", "s1"},
           {"far above, the index left unread", -1'000'000, false, {"s1", "s2", "s3"}, "s3", "", true},
           {"one byte above, an earlier choice waiting", -1, false, {"s1", "s2", "s3"}, "", "", false, true},
           {"1001 bytes above, an earlier choice waiting", -1001, false, {"s2", "s3"}, "", "", false, true},
       }) {
    ostrane_test::TempDir tmp;
    ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
    SessionStoreState state;
    state.dir = tmp.path();
    state.index_left_unread = c.index_left_unread;
    if (c.pruned_before) {
      write_file(tmp.file("s0.tlm"), std::string(1000, 'x'));
      state.pruned.push_back({"s0", 1, 1000});  // its write not done yet
    }
    const SessionMeta* adding = nullptr;
    for (const char* id : {"s1", "s2", "s3"}) {
      SessionMeta meta;
      meta.session_id = id;
      state.sessions.push_back(std::make_shared<const SessionMeta>(meta));
      if (id == std::string(c.adding)) adding = state.sessions.back().get();
      if (id == std::string(c.deleting)) state.deleting.push_back({1, state.sessions.back()});
      if (c.dir_in_place_of_oldest && id == std::string("s1")) {
        fs::create_directories(tmp.file("s1.tlm/inner"));  // an entry inside: a size above 0 on any file system
      } else {
        write_file(tmp.file(std::string(id) + ".tlm"), std::string(1000, 'x'));
      }
    }
    write_file(tmp.file("stray"), "12345");  // never indexed, still counted
    int64_t total = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      total += st.st_size;
    }
    ASSERT_EQ(dir_total_bytes(tmp.path()), total) << c.name;
    state.prune_threshold_bytes = total + c.threshold_delta;
    prune_pass(state, adding);
    std::vector<std::string> left;
    for (const auto& m : state.sessions) left.push_back(m->session_id);
    EXPECT_EQ(left, c.want_left) << c.name;
    if (c.index_left_unread) {
      ASSERT_FALSE(log.lines().empty()) << c.name;
      EXPECT_EQ(log.lines()[0], "WARN Telemetry storage above the prune threshold; nothing pruned while the session "
                                "index is left unread")
          << c.name;
    }
    // The index is to be written in every case, and the pass removed no file.
    EXPECT_EQ(state.index_version, 1u) << c.name;
    for (const char* id : {"s1", "s2", "s3"}) EXPECT_TRUE(fs::exists(tmp.file(std::string(id) + ".tlm"))) << c.name;
    const size_t chosen_before = c.pruned_before ? 1 : 0;
    ASSERT_EQ(state.pruned.size(), chosen_before + 3 - left.size()) << c.name;
    for (size_t i = chosen_before; i < state.pruned.size(); ++i) {
      struct stat st{};
      ::lstat(tmp.file(state.pruned[i].session_id + ".tlm").c_str(), &st);
      EXPECT_EQ(state.pruned[i].index_version, 1u) << c.name;
      EXPECT_EQ(state.pruned[i].file_bytes, st.st_size) << c.name;
    }

    // The index on disk before the pass's write still names the files the
    // pass chose; once it is written they go, a directory with an ERROR.
    remove_written_pruned(state, 0);
    EXPECT_EQ(state.pruned.size(), chosen_before + 3 - left.size()) << c.name;
    for (const char* id : {"s1", "s2", "s3"}) EXPECT_TRUE(fs::exists(tmp.file(std::string(id) + ".tlm"))) << c.name;
    remove_written_pruned(state, 1);
    EXPECT_TRUE(state.pruned.empty()) << c.name;
    for (const char* id : {"s0", "s1", "s2", "s3"}) {
      const bool listed = std::find(left.begin(), left.end(), id) != left.end();
      const bool stays = listed || (c.dir_in_place_of_oldest && id == std::string("s1"));
      EXPECT_EQ(fs::exists(tmp.file(std::string(id) + ".tlm")), stays) << c.name << ": " << id;
    }
    if (c.dir_in_place_of_oldest) {
      const std::vector<ostrane_test::LogCapture::Event> events = log.events();
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back().level, "ERROR") << c.name;
      EXPECT_EQ(events.back().message, "Pruned telemetry session file could not be deleted") << c.name;
      EXPECT_EQ(events.back().fields.at("path"), tmp.file("s1.tlm")) << c.name;
      EXPECT_EQ(events.back().fields.at("error"), "Is a directory (os error 21)") << c.name;
    }
    EXPECT_TRUE(fs::exists(tmp.file("stray"))) << c.name;
  }

  // An index read from disk may name an id twice: the file stays while the
  // other entry names it.
  {
    ostrane_test::TempDir tmp;
    SessionStoreState state;
    state.dir = tmp.path();
    SessionMeta twice;
    twice.session_id = "s1";
    state.sessions.push_back(std::make_shared<const SessionMeta>(twice));
    state.sessions.push_back(std::make_shared<const SessionMeta>(twice));
    write_file(tmp.file("s1.tlm"), std::string(1000, 'x'));
    state.prune_threshold_bytes = 0;
    prune_pass(state, state.sessions.back().get());
    ASSERT_EQ(state.pruned.size(), 1u);
    remove_written_pruned(state, state.index_version);
    EXPECT_TRUE(state.pruned.empty());
    EXPECT_TRUE(fs::exists(tmp.file("s1.tlm")));
  }

  // Links and subdirectories count as themselves.
  ostrane_test::TempDir tmp;
  write_file(tmp.file("big"), std::string(5000, 'x'));
  fs::create_directory(tmp.file("sub"));
  write_file(tmp.file("sub/inner"), std::string(7000, 'x'));
  fs::create_symlink(tmp.file("big"), tmp.file("link"));
  struct stat sub{}, link{};
  ::lstat(tmp.file("sub").c_str(), &sub);
  ::lstat(tmp.file("link").c_str(), &link);
  EXPECT_EQ(dir_total_bytes(tmp.path()), 5000 + sub.st_size + link.st_size);
  EXPECT_EQ(dir_total_bytes(tmp.file("missing")), 0);
}

}  // namespace
}  // namespace ostrane
