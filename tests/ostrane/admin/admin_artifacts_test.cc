// The admin service's graph artifact methods in process: upload and
// registration with their checks and refused names, the store's order,
// activation with rollback and the pointer file, graph reload from a path
// or the pointer, and an unparsable store.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/active_pointer.h"
#include "ostrane/admin/admin_service.h"
#include "ostrane/admin/artifact_files.h"
#include "ostrane/routing/graph_manager.h"
#include "proto/admin.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/admin/admin_fixture.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"

namespace ostrane::admin {
namespace {

using test_support::AdminFixture;
using test_support::directory_names;
using test_support::read_file;

std::string upper(std::string text) {
  // The cast comes first because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Calls the service's coroutines directly, with no server process or network between. A test can
// therefore look at the manager's store and the loaded graph as well as at the replies.
class AdminArtifactsTest : public AdminFixture {
 protected:
  void SetUp() override {
    // The base class sets up first, because the service is built on its manager_.
    AdminFixture::SetUp();
    service_ = std::make_shared<AdminServiceImpl>(manager_, graph_, ServiceLogBuffer(100));
  }

  // Blocks until the coroutine has its result, so the calls of a test run strictly one after
  // another.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return rt_.block_on(std::move(operation));
  }

  ::admin::UploadGraphArtifactResponse upload(const std::string& id, const std::string& file_name,
                                              const std::string& data, const std::string& sha = "") {
    ::admin::UploadGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_file_name(file_name);
    request.set_file_data(data);
    request.set_sha256_hex(sha);
    request.set_uploaded_by("ann");
    // Refusals arrive inside the reply, so value() takes for granted that there is no status
    // error. The same holds for registration and activation below.
    return run(service_->upload_graph_artifact(request)).value();
  }

  ::admin::RegisterGraphArtifactResponse register_file(const std::string& id, const std::string& source) {
    ::admin::RegisterGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_source_path(source);
    request.set_registered_by("bob");
    return run(service_->register_graph_artifact(request)).value();
  }

  ::admin::ActivateGraphArtifactResponse activate(const std::string& id, const std::string& token = "PROCEED",
                                                  bool staged = false) {
    ::admin::ActivateGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_requested_by("op");
    request.set_confirm_token(token);
    request.set_staged_activation(staged);
    return run(service_->activate_graph_artifact(request)).value();
  }

  // Returned as a result, not unwrapped, because an unreadable pointer makes this call end in a
  // status error.
  common::Result<::admin::ReloadGraphResponse, grpc::Status> reload(const std::string& path) {
    ::admin::ReloadGraphRequest request;
    request.set_graph_file_path(path);
    return run(service_->reload_graph(request));
  }

  // Reads the store afresh through the manager on every call. On failure it records a test failure
  // and gives an empty list, so check the size before indexing.
  std::vector<GraphArtifactMeta> records() {
    auto store = run(manager_->read_artifact_store());
    EXPECT_TRUE(store.ok()) << store.error().debug();
    return store.ok() ? store->artifacts : std::vector<GraphArtifactMeta>{};
  }

  // Zero stands for no graph loaded, which lets a test check that a refused activation loaded
  // nothing.
  uint32_t active_node_count() {
    routing::GraphHandle graph = run(graph_->active_graph());
    return graph ? graph->node_count() : 0;
  }

  // A chain graph of `nodes` nodes registered as `id`; its stored path.
  std::string register_graph(const std::string& id, uint32_t nodes) {
    const std::string source = dir_.file(id + ".src");
    routing::test_support::write_chain_graph(source, nodes);
    EXPECT_TRUE(register_file(id, source).success());
    // Registration takes no file name, so the stored name is the id with the default name behind
    // it. This has to follow the service's naming, as the tests compare the pointer's text with
    // it.
    return manager_->artifacts_dir() + "/" + id + "-routing_graph.bin";
  }

  // Shared with the service, so active_node_count sees the very graph that an activation or reload
  // put in place.
  std::shared_ptr<routing::GraphManager> graph_ = std::make_shared<routing::GraphManager>();
  std::shared_ptr<AdminServiceImpl> service_;
};

TEST_F(AdminArtifactsTest, UploadStoresTheFileAndItsRecord) {
  const std::string data = "graph bytes";
  const std::string digest = sha256_hex(data);
  auto reply = upload("g1", "", data, upper(digest));  // upper case matches
  const std::string path = manager_->artifacts_dir() + "/g1-routing_graph.bin";
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Uploaded by ann to graph_artifacts/g1-routing_graph.bin");  // within the data directory
  EXPECT_EQ(reply.artifact_id(), "g1");
  EXPECT_EQ(read_file(path), data);
  // Taken after the upload, so the difference is small and not negative; one second is allowed for
  // a clock tick in between.
  const int64_t now = unix_now();
  auto list = records();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_LE(now - list[0].created_at_unix, 1);
  // The record's own time goes into the expected value because the line above has already checked
  // it; this comparison is for the other fields.
  EXPECT_EQ(list[0], (GraphArtifactMeta{"g1", path, "stable", list[0].created_at_unix, digest, false, "pending"}));

  // A file name that begins with a space keeps it; blank ones fall back.
  EXPECT_TRUE(upload("g2", " x.bin", data).success());
  EXPECT_EQ(read_file(manager_->artifacts_dir() + "/g2- x.bin"), data);
  // A checksum of blanks counts as not given, so no comparison is made, just as a blank name falls
  // back to the default one.
  EXPECT_TRUE(upload("g3", "   ", data, "  ").success());
  EXPECT_EQ(read_file(manager_->artifacts_dir() + "/g3-routing_graph.bin"), data);
}

// One artifact is stored first, so that there is a record and a file which a refused upload could
// damage.
TEST_F(AdminArtifactsTest, RefusedUploadsChangeNothing) {
  ASSERT_TRUE(upload("g0", "", "x").success());
  const std::string store_before = read_file(manager_->store_path());
  const auto files_before = directory_names(manager_->artifacts_dir());
  const std::string digest = sha256_hex("data");
  const std::string refused_name =
      "artifact_id and file_name must be a single file name (no '/', line breaks or NUL)";
  struct Case {
    std::string id, file_name, data, sha, want;
  };
  // The order of checks shows in the first rows: a blank id is reported although the data is empty
  // too. Line breaks are refused in names because the pointer file holds the id and the path on a
  // line each; an id of "a\nb" would make "b" read back as the path.
  const std::vector<Case> cases = {
      {" \t", "", "", "", "artifact_id is required"},
      {"g", "", "", "", "file_data is empty"},
      {"g", "", "data", digest + " ", "Checksum mismatch: expected " + digest + " , got " + digest},
      {"g", "", "data", digest + "\n", "Checksum mismatch: expected " + digest + "\n, got " + digest},
      {"a/b", "", "data", "", refused_name},
      {"g", "../../x", "data", "", refused_name},
      {"a\nb", "", "data", "", refused_name},
      {"g", "x\r", "data", "", refused_name},
      {std::string("a\0b", 3), "", "data", "", refused_name},
  };
  for (const Case& c : cases) {
    auto reply = upload(c.id, c.file_name, c.data, c.sha);
    EXPECT_FALSE(reply.success()) << c.want;
    EXPECT_EQ(reply.message(), c.want);
    // A refused upload does not echo the id, so a caller cannot take the reply for a stored
    // artifact.
    EXPECT_EQ(reply.artifact_id(), "");
  }
  EXPECT_EQ(read_file(manager_->store_path()), store_before);
  EXPECT_EQ(directory_names(manager_->artifacts_dir()), files_before);
}

// Records are ordered by creation time, and equal times keep their order of arrival. After a, b
// and c the store holds c, a, b. Putting a in again moves it behind b, since the old record goes
// and the new one is added last. Then d, with time 3, lands between c and b.
TEST_F(AdminArtifactsTest, UpsertReplacesAndKeepsStableTimeOrder) {
  auto meta = [](std::string id, int64_t t) { return GraphArtifactMeta{id, "p", "stable", t, "", false, "pending"}; };
  for (const GraphArtifactMeta& m : {meta("a", 5), meta("b", 5), meta("c", -1), meta("a", 5), meta("d", 3)}) {
    ASSERT_TRUE(run(manager_->upsert_artifact(m)).ok());
  }
  std::vector<std::string> ids;
  for (const GraphArtifactMeta& m : records()) ids.push_back(m.artifact_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST_F(AdminArtifactsTest, RegisterCopiesAndHashesTheCopy) {
  const std::string source = dir_.file("big.bin");
  std::string bytes(3 << 20, '\0');
  // Spreads changing values over all 3 MiB, so a lost or misplaced piece of the copy would show in
  // the comparison and in the digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(source, std::ios::binary) << bytes;
  auto reply = register_file("r1", source);
  EXPECT_TRUE(reply.success()) << reply.message();
  EXPECT_EQ(reply.message(), "Registered by bob from " + source);
  const std::string copy = manager_->artifacts_dir() + "/r1-routing_graph.bin";
  EXPECT_EQ(read_file(copy), bytes);
  ASSERT_EQ(records().size(), 1u);
  // The recorded digest is that of the whole content, which the line above has shown to be in the
  // copy.
  EXPECT_EQ(records()[0].checksum_sha256, sha256_hex(bytes));
  EXPECT_EQ(records()[0].file_path, copy);

  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dest = "graph_artifacts/r2-routing_graph.bin";  // within the data directory
  struct Case {
    std::string id, source, want;
  };
  // Existence of the source is checked before the id's form. The source with a NUL would, if cut
  // there, name the real file, so the whole string must be judged. A directory and a pipe do exist
  // and therefore get as far as the copy step, which refuses them.
  const std::vector<Case> cases = {
      {"", source, "artifact_id is required"},
      {"r2", dir_.file("missing"), "Source path does not exist: " + dir_.file("missing")},
      {"r2", source + std::string("\0x", 2), "Source path does not exist: " + source + std::string("\0x", 2)},
      {"a/b", dir_.file("missing"), "Source path does not exist: " + dir_.file("missing")},  // source first
      {"a/b", source, "artifact_id and file_name must be a single file name (no '/', line breaks or NUL)"},
      {"r2", dir_.path(), "Failed copying '" + dir_.path() + "' to '" + dest + "'"},
      {"r2", fifo, "Failed copying '" + fifo + "' to '" + dest + "'"},  // at once: never opened for a read
  };
  for (const Case& c : cases) {
    auto failed = register_file(c.id, c.source);
    EXPECT_FALSE(failed.success()) << c.want;
    EXPECT_EQ(failed.message(), c.want);
  }
  EXPECT_EQ(records().size(), 1u);
  // No r2 file may remain: a copy that fails has to leave nothing behind, or later listings of the
  // directory would show an artifact without a record.
  EXPECT_EQ(directory_names(manager_->artifacts_dir()), std::set<std::string>{"r1-routing_graph.bin"});
}

// Artifacts may be copies of files that only some users may read: what the
// store writes is the server user's alone, whatever the source's mode.
TEST_F(AdminArtifactsTest, StoredFilesAndDirectoriesAreTheServerUsersAlone) {
  // With this mask, files created with the usual 0666 would end up as 0644, so a mode of 0600
  // shows that the store asked for it. The mask belongs to the whole process, hence it is put back
  // after the writes.
  const mode_t old_umask = ::umask(0022);
  const std::string source = dir_.file("restricted.bin");
  std::ofstream(source, std::ios::binary) << "secret";
  ::chmod(source.c_str(), 0640);
  const std::string g1 = register_graph("g1", 3);
  ASSERT_TRUE(register_file("r1", source).success());
  ASSERT_TRUE(upload("u1", "", "uploaded").success());
  // Activation is needed here because it writes the pointer, the last of the files whose mode is
  // checked.
  ASSERT_TRUE(activate("g1").success());
  ::umask(old_umask);

  // A path that cannot be examined gives mode 0, which equals none of the expected modes. The
  // wider mask also brings out set-id and sticky bits.
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const std::string artifacts = manager_->artifacts_dir();
  for (const std::string& path : {g1, artifacts + "/r1-routing_graph.bin", artifacts + "/u1-routing_graph.bin",
                                  manager_->store_path(), active_pointer_path(manager_->data_dir())}) {
    EXPECT_EQ(mode_of(path), 0600u) << path;
  }
  EXPECT_EQ(mode_of(artifacts), 0700u);
  EXPECT_EQ(mode_of(source), 0640u);  // the source is left as it was
}

// Runs one chain of activations on a working and a broken artifact. After each failure the store,
// the pointer and the loaded graph must still agree on g1.
TEST_F(AdminArtifactsTest, ActivationRollsBackToThePreviousArtifact) {
  const std::string g1 = register_graph("g1", 5);
  ASSERT_TRUE(upload("b1", "", "not a graph").success());

  // The trailing space makes the token wrong. The two checks after it show that the refusal comes
  // before a graph is loaded or a pointer written.
  auto refused = activate("g1", "PROCEED ");
  EXPECT_EQ(refused.message(), "Confirm token required: PROCEED");
  EXPECT_EQ(active_node_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(active_pointer_path(manager_->data_dir())));

  auto first = activate("g1");
  EXPECT_TRUE(first.success());
  // Five chained nodes have four neighbour pairs, each joined both ways, hence 8 edges.
  EXPECT_EQ(first.message(), "Activated artifact 'g1' by op (5 nodes, 8 edges)");
  EXPECT_EQ(first.artifact_id(), "");
  EXPECT_EQ(read_file(active_pointer_path(manager_->data_dir())), "g1\n" + g1);
  auto health = run(service_->get_health({})).value();
  EXPECT_EQ(health.active_artifact_id(), "g1");
  EXPECT_TRUE(health.graph_loaded());

  // An unknown id fails without a rollback message, and the reply names g1, which was active
  // before the call and still is.
  auto unknown = activate("zz");
  EXPECT_EQ(unknown.message(), "Artifact 'zz' not found");
  EXPECT_EQ(unknown.artifact_id(), "g1");

  auto broken = activate("b1");
  EXPECT_FALSE(broken.success());
  EXPECT_EQ(broken.message(),
            "Activation failed and rollback attempted: Failed to open graph file: graph_artifacts/b1-routing_graph.bin");
  EXPECT_EQ(broken.artifact_id(), "g1");
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].artifact_id, "g1");
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[0].rollout_state, "active");
  EXPECT_FALSE(list[1].active);
  EXPECT_EQ(list[1].rollout_state, "rolled_back");
  EXPECT_EQ(read_file(active_pointer_path(manager_->data_dir())), "g1\n" + g1);
  // The rollback covers the graph in memory too: it has g1's 5 nodes, not none.
  EXPECT_EQ(active_node_count(), 5u);

  // Staged: the file changed on disk after it was stored.
  std::ofstream(g1, std::ios::binary | std::ios::app) << 'x';
  const std::string changed = sha256_hex(read_file(g1));
  // Comes from the records read before the file was changed. The store keeps the digest of what
  // was registered, so the preflight can notice the change.
  const std::string stored = list[0].checksum_sha256;
  // The preflight answers before anything is switched, so its failures carry their own prefix and
  // no word of a rollback.
  auto staged = activate("g1", "PROCEED", true);
  EXPECT_FALSE(staged.success());
  EXPECT_EQ(staged.message(),
            "Preflight failed: Checksum mismatch for 'g1' (expected " + stored + ", got " + changed + ")");
  EXPECT_EQ(staged.artifact_id(), "g1");
  EXPECT_EQ(activate("zz", "PROCEED", true).message(), "Preflight failed: Artifact 'zz' not found");
  // Gone: named within the data directory, not by the server's path.
  std::filesystem::remove(g1);
  EXPECT_EQ(activate("g1", "PROCEED", true).message(),
            "Preflight failed: Failed to read graph_artifacts/" + std::filesystem::path(g1).filename().string());
}

// With no earlier artifact there is nothing to go back to. The record and the pointer therefore
// stay on b1 though its graph failed to load, and the message differs from that of a rollback.
TEST_F(AdminArtifactsTest, FirstActivationOfABrokenGraphStaysActive) {
  ASSERT_TRUE(upload("b1", "x.json", "not a graph").success());  // loaded as a graph file all the same
  const std::string b1 = manager_->artifacts_dir() + "/b1-x.json";
  auto reply = activate("b1");
  EXPECT_EQ(reply.message(), "Artifact activated but graph reload failed: Failed to open graph file: graph_artifacts/b1-x.json");
  EXPECT_EQ(reply.artifact_id(), "");
  EXPECT_TRUE(records()[0].active);
  EXPECT_EQ(read_file(active_pointer_path(manager_->data_dir())), "b1\n" + b1);
  // Health names the active record, so it gives b1 here even though its graph could not be loaded.
  EXPECT_EQ(run(service_->get_health({})).value().active_artifact_id(), "b1");
}

TEST_F(AdminArtifactsTest, ReloadFromPathOrPointer) {
  const std::string graph = dir_.file("g.bin");
  // The two graphs differ in size, 4 nodes here and 3 behind the manifest, so the count in a reply
  // tells which file was loaded.
  routing::test_support::write_chain_graph(graph, 4);
  routing::test_support::write_chain_graph(dir_.file("coarse.bin"), 3);
  const std::string manifest = dir_.file("m.json");
  ASSERT_TRUE(routing_store::testing::write_text_file(
                  manifest, routing_store::testing::routing_manifest_json(
                                routing_store::testing::make_routing_manifest("coarse.bin", {})))
                  .ok());
  const std::string pointer = active_pointer_path(manager_->data_dir());
  struct Case {
    std::string name;
    std::optional<std::string> pointer_text;  // none: no pointer file
    std::string path;
    bool success;
    std::string message;
    // Zero for each failure, even when an earlier case has loaded a graph: the count belongs to
    // this reload, not to the graph now in memory.
    uint32_t nodes;
  };
  // A blank path counts as none, but a path with other characters is not trimmed: the one with a
  // leading space is looked up as it stands, which gives two spaces in its message. An empty
  // second line in the pointer is a path too, and fails on opening, not as malformed.
  const std::vector<Case> cases = {
      {"no pointer", std::nullopt, "  ", false, "graph_file_path not provided and no active pointer found", 0},
      {"crlf", "g\r\n" + graph + "\r\n", "", true, "Graph reloaded from " + graph, 4},
      {"extra lines", "g\n" + manifest + "\nmore", "", true, "Graph reloaded from " + manifest, 3},
      {"one line", "g", "", false, "Malformed pointer file active_graph_artifact.txt", 0},
      {"one line and feed", "g\n", "", false, "Malformed pointer file active_graph_artifact.txt", 0},
      {"empty second line", "g\n\n", "", false, "Failed reloading graph: Failed to open graph file: ", 0},
      {"lone cr kept", "g\n" + graph + "\r", "", false,
       "Failed reloading graph: Failed to open graph file: " + graph + "\r", 0},
      {"given path", std::nullopt, graph, true, "Graph reloaded from " + graph, 4},
      {"leading space", std::nullopt, " " + graph, false,
       "Failed reloading graph: Failed to open graph file:  " + graph, 0},
      {"missing", std::nullopt, dir_.file("none.bin"), false,
       "Failed reloading graph: Failed to open graph file: " + dir_.file("none.bin"), 0},
      {"manifest", std::nullopt, manifest, true, "Graph reloaded from " + manifest, 3},
      {"JSON upper case", std::nullopt, dir_.file("m.JSON"), false,
       "Failed reloading graph: Failed to open graph file: " + dir_.file("m.JSON"), 0},
  };
  for (const Case& c : cases) {
    // Removed before each case so that no pointer text carries over from the one before; removing
    // a file that is not there is no error.
    std::filesystem::remove(pointer);
    if (c.pointer_text) std::ofstream(pointer, std::ios::binary) << *c.pointer_text;
    auto reply = reload(c.path);
    ASSERT_TRUE(reply.ok()) << c.name;
    EXPECT_EQ(reply->success(), c.success) << c.name;
    EXPECT_EQ(reply->message(), c.message) << c.name;
    EXPECT_EQ(reply->node_count(), c.nodes) << c.name;
  }
  // An artifact's file the pointer names is named within the data directory.
  const std::string artifact = manager_->artifacts_dir() + "/a-routing_graph.bin";
  // Written straight into the artifacts directory with no record in the store, since a reload
  // through the pointer needs the file alone.
  routing::test_support::write_chain_graph(artifact, 4);
  std::ofstream(pointer, std::ios::binary | std::ios::trunc) << "a\n" << artifact;
  auto from_artifact = reload("");
  ASSERT_TRUE(from_artifact.ok());
  EXPECT_EQ(from_artifact->message(), "Graph reloaded from graph_artifacts/a-routing_graph.bin");
  // With the file gone, the failure message must shorten the path just as the success message did.
  std::filesystem::remove(artifact);
  from_artifact = reload("");
  ASSERT_TRUE(from_artifact.ok());
  EXPECT_EQ(from_artifact->message(),
            "Failed reloading graph: Failed to open graph file: graph_artifacts/a-routing_graph.bin");

  std::filesystem::remove(pointer);
  // A directory in the pointer's place is the one case in this test that ends in a status error
  // and not in a reply.
  std::filesystem::create_directory(pointer);
  auto unreadable = reload("");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unreadable.error().error_message().starts_with("Failed reading active_graph_artifact.txt: "))
      << unreadable.error().error_message();
}

// The store's records are never removed, so it has a record limit. A store
// one short of it, as a version without the limit wrote them, reads whole
// and takes one upload more; then a new id is refused with the limit's
// text before its file is written or copied, and the store stays as it
// was, while an upload that replaces a record still goes in.
TEST_F(AdminArtifactsTest, TheStoreRefusesANewIdPastItsRecordLimit) {
  ArtifactStore store;
  // The condition i + 1 < limit leaves one place free: with a limit of 3 it would add records 0
  // and 1.
  for (size_t i = 0; i + 1 < limits::max_graph_artifacts; ++i) {
    const std::string id = "a" + std::to_string(100'000 + i);
    store.artifacts.push_back({id, manager_->artifacts_dir() + "/" + id + "-routing_graph.bin", "stable",
                               int64_t(i), std::string(64, 'f'), false, "pending"});
  }
  // Goes to disk past the service, which finds the records at its next read of the store.
  std::ofstream(manager_->store_path(), std::ios::binary | std::ios::trunc) << serialize_artifact_store(store).value();
  ASSERT_EQ(records().size(), limits::max_graph_artifacts - 1);
  // Takes the last free place, which shows that the limit itself is still allowed and that the
  // refusal starts one past it.
  auto last = upload("last", "", "graph bytes");
  EXPECT_TRUE(last.success()) << last.message();
  ASSERT_EQ(records().size(), limits::max_graph_artifacts);

  // Both snapshots are taken with the store full, so the comparisons after the refusals cover the
  // record file and the artifact files.
  const std::string full = read_file(manager_->store_path());
  const auto files = directory_names(manager_->artifacts_dir());
  const std::string source = dir_.file("s.bin");
  std::ofstream(source) << "bytes";
  const std::string refusal = "Artifact store full: at most " + std::to_string(limits::max_graph_artifacts) +
                              " artifacts allowed";
  EXPECT_EQ(upload("new", "", "graph bytes").message(), refusal);
  // Registration must refuse just like the upload. The source exists and is readable, so the full
  // store is the one thing left to stop it.
  EXPECT_EQ(register_file("new", source).message(), refusal);
  EXPECT_EQ(read_file(manager_->store_path()), full);
  EXPECT_EQ(directory_names(manager_->artifacts_dir()), files);

  // This is the id of the first record written above. Replacing it keeps the count at the limit,
  // so the check has to look for the id before it counts.
  auto replaced = upload("a100000", "", "new bytes");
  EXPECT_TRUE(replaced.success()) << replaced.message();
  EXPECT_EQ(records().size(), limits::max_graph_artifacts);
}

TEST_F(AdminArtifactsTest, UnparsableStoreFailsEveryStoreOperation) {
  const std::string source = dir_.file("s.bin");
  std::ofstream(source) << "bytes";
  // Broken JSON syntax this time. Nothing here may repair or overwrite it, as the comparison after
  // the calls shows.
  std::ofstream(manager_->store_path(), std::ios::binary) << "{\"artifacts\": [}";
  const std::string parse_failure = "Failed to parse graph_artifacts.json";
  auto listed = run(service_->list_graph_artifacts({}));
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().error_code(), grpc::StatusCode::INTERNAL);
  // Listing has no field for a failure and ends with a status whose text has a prefix; the other
  // three put the bare message in their replies.
  EXPECT_EQ(listed.error().error_message(), "Failed listing artifacts: " + parse_failure);
  EXPECT_EQ(upload("u1", "", "data").message(), parse_failure);
  EXPECT_EQ(register_file("r1", source).message(), parse_failure);
  EXPECT_EQ(activate("u1").message(), parse_failure);
  EXPECT_EQ(read_file(manager_->store_path()), "{\"artifacts\": [}");
  // The failed activation must stop before the pointer is written, or the pointer would name an
  // artifact that no readable record backs.
  EXPECT_FALSE(std::filesystem::exists(active_pointer_path(manager_->data_dir())));
  // Health does not fail with the store; it reports no active artifact.
  auto health = run(service_->get_health({})).value();
  EXPECT_EQ(health.active_artifact_id(), "");
}

}  // namespace
}  // namespace ostrane::admin
