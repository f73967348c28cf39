// Graph artifacts through the real server and a gRPC client: the store's
// bytes from start to upload, refused names, registration of a large file
// against sha256sum, a named pipe as source, activation with rollback and
// the pointer bytes, GetHealth, ReloadGraph from paths and the pointer, and
// an unparsable store. Graphs come from the project's graph-file writer.
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/artifact_files.h"
#include "ostrane/admin/artifact_store.h"
#include "proto/admin.grpc.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/admin/admin_fixture.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane::admin {
namespace {

using ostrane::testing::ServerProcess;
using test_support::directory_names;
using test_support::read_file;

// One text answers for a bad artifact id and a bad file name alike, so the cases below compare
// against it whichever of the two is refused.
const std::string refused_name = "artifact_id and file_name must be a single file name (no '/', line breaks or NUL)";

// `sha256sum`'s digest of `path`.
std::string sha256sum(const std::string& path) {
  // The path goes to the shell in single quotes, so it may hold spaces but must not hold a single
  // quote itself.
  FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return "";
  char digest[65] = {};
  // The tool prints 64 hex digits before the file name, and just those are read. If the command
  // fails, fewer bytes arrive and the shorter string matches no digest.
  const size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

// Each test runs its own server process on its own temporary directory and talks to it through a
// gRPC stub, while reading and changing the data directory behind the server's back.
class AdminArtifactsBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Kept apart from SetUp so that a test can drop the server and start another on the same data
  // directory, which shows what was really kept on disk. The stub is made anew because it is bound
  // to the port of one process.
  void start() {
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"ADMIN_DATA_DIR", admin_}});
    // The stub may be used once the server reports ready. A failed ASSERT returns from this helper
    // alone, so a calling test would go on.
    ASSERT_TRUE(server_->wait_ready()) << server_->stderr_text();
    stub_ = ::admin::AdminService::NewStub(ostrane::testing::loopback_channel(server_->port()));
  }

  ::admin::UploadGraphArtifactResponse upload(const std::string& id, const std::string& file_name,
                                              const std::string& data, const std::string& sha) {
    ::admin::UploadGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_file_name(file_name);
    request.set_file_data(data);
    request.set_sha256_hex(sha);
    request.set_uploaded_by("ann");
    grpc::ClientContext ctx;
    ::admin::UploadGraphArtifactResponse reply;
    // A refused upload still has an OK status; the refusal is in the reply's success and message.
    // This check therefore fails on a call that broke down, not on one that was turned away.
    EXPECT_TRUE(stub_->UploadGraphArtifact(&ctx, request, &reply).ok());
    return reply;
  }

  ::admin::RegisterGraphArtifactResponse register_file(const std::string& id, const std::string& source) {
    ::admin::RegisterGraphArtifactRequest request;
    request.set_artifact_id(id);
    // The request carries a path and no bytes: the server reads the file itself, so source and
    // server must share a file system.
    request.set_source_path(source);
    request.set_registered_by("bob");
    grpc::ClientContext ctx;
    ::admin::RegisterGraphArtifactResponse reply;
    EXPECT_TRUE(stub_->RegisterGraphArtifact(&ctx, request, &reply).ok());
    return reply;
  }

  ::admin::ActivateGraphArtifactResponse activate(const std::string& id, const std::string& token, bool staged) {
    ::admin::ActivateGraphArtifactRequest request;
    request.set_artifact_id(id);
    request.set_requested_by("op");
    request.set_confirm_token(token);
    // A staged activation first runs a preflight that compares the stored file with its recorded
    // checksum, before anything is switched.
    request.set_staged_activation(staged);
    grpc::ClientContext ctx;
    ::admin::ActivateGraphArtifactResponse reply;
    EXPECT_TRUE(stub_->ActivateGraphArtifact(&ctx, request, &reply).ok());
    return reply;
  }

  // Hands the status back unchecked, because an unreadable pointer is reported as a status error
  // while other failed reloads come as an OK status with success false.
  grpc::Status reload(const std::string& path, ::admin::ReloadGraphResponse& reply) {
    ::admin::ReloadGraphRequest request;
    request.set_graph_file_path(path);
    grpc::ClientContext ctx;
    return stub_->ReloadGraph(&ctx, request, &reply);
  }

  // The status is left to the caller, as a store that cannot be parsed makes the call itself fail.
  grpc::Status list(::admin::ListGraphArtifactsResponse& reply) {
    grpc::ClientContext ctx;
    return stub_->ListGraphArtifacts(&ctx, {}, &reply);
  }

  ::admin::GetHealthResponse health() {
    grpc::ClientContext ctx;
    ::admin::GetHealthResponse reply;
    EXPECT_TRUE(stub_->GetHealth(&ctx, {}, &reply).ok());
    return reply;
  }

  // Declaration order matters here: each path is built from the member above it, and destruction
  // runs backwards, so the stub and the server go before the directory they work on.
  ostrane_test::TempDir dir_{"ostrane_artifacts"};
  const std::string admin_ = dir_.file("admin");
  const std::string artifacts_ = admin_ + "/graph_artifacts";
  const std::string store_ = admin_ + "/graph_artifacts.json";
  const std::string pointer_ = admin_ + "/active_graph_artifact.txt";
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<::admin::AdminService::Stub> stub_;
};

// The store is compared byte for byte, which pins key order, two-space indentation and the missing
// final line feed. A change to the serializer's layout has to be made here as well.
TEST_F(AdminArtifactsBinaryTest, UploadFromTheEmptyStore) {
  EXPECT_EQ(read_file(store_), "{\n  \"artifacts\": []\n}");
  EXPECT_EQ(read_file(store_).size(), 21u);

  // The explicit length is needed because the data begins with a NUL; without it the string would
  // be empty. The eight bytes are 0, 1, the five letters and 0xff.
  const std::string data("\x00\x01graph\xff", 8);
  const std::string digest = sha256_hex(data);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The checksum is sent in upper case and must match, while the record further down shows the
  // lower-case digest.
  auto reply = upload("g1", "road.bin", data, upper);
  const std::string path = artifacts_ + "/g1-road.bin";
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "Uploaded by ann to graph_artifacts/g1-road.bin");  // within the data directory
  EXPECT_EQ(reply.artifact_id(), "g1");
  EXPECT_EQ(read_file(path), data);
  ::admin::ListGraphArtifactsResponse listed;
  ASSERT_TRUE(list(listed).ok());
  ASSERT_EQ(listed.artifacts_size(), 1);
  // The creation time cannot be foretold, so it is read from the listing and put into the expected
  // text; everything else there is fixed.
  const int64_t created = listed.artifacts(0).created_at_unix();
  EXPECT_EQ(read_file(store_), "{\n  \"artifacts\": [\n    {\n      \"artifact_id\": \"g1\",\n      \"file_path\": \"" +
                                   path + "\",\n      \"channel\": \"stable\",\n      \"created_at_unix\": " +
                                   std::to_string(created) + ",\n      \"checksum_sha256\": \"" + digest +
                                   "\",\n      \"active\": false,\n      \"rollout_state\": \"pending\"\n    }\n  ]\n}");

  const std::string store_before = read_file(store_);
  const auto files_before = directory_names(artifacts_);
  // The checksum is compared without trimming, so one trailing space makes it a mismatch. The
  // message repeats the value as sent, which is why a space stands before the comma.
  auto blank = upload("g2", "", data, digest + " ");
  EXPECT_FALSE(blank.success());
  EXPECT_EQ(blank.message(), "Checksum mismatch: expected " + digest + " , got " + digest);
  // The last id needs its length of 3 to keep the NUL in the middle; as a plain literal it would
  // arrive as the acceptable name "a".
  for (const std::string& id : {std::string("a/b"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(upload(id, "", data, "").message(), refused_name);
  }
  EXPECT_EQ(upload("g2", "../../x", data, "").message(), refused_name);
  EXPECT_EQ(read_file(store_), store_before);
  EXPECT_EQ(directory_names(artifacts_), files_before);
  // The exact set also shows that the refused uploads left no temporary file and that no pointer
  // exists before an activation.
  EXPECT_EQ(directory_names(admin_), (std::set<std::string>{"graph_artifacts", "graph_artifacts.json"}));
}

TEST_F(AdminArtifactsBinaryTest, RegisterALargeFileAndRefuseAPipe) {
  const std::string source = dir_.file("large.bin");
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      // Every 64th byte gets the low eight bits of i + j, so byte 0 is 0 in block 0 and 1 in block
      // 1. No two of the 100 blocks are equal, and a copy that repeated or swapped blocks would
      // change the digest.
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i + j);
      out << block;
    }
  }
  auto reply = register_file("big", source);
  EXPECT_TRUE(reply.success()) << reply.message();
  EXPECT_EQ(reply.message(), "Registered by bob from " + source);
  const std::string copy = artifacts_ + "/big-routing_graph.bin";
  // 100 blocks of 1 MiB, which is 104,857,600 bytes.
  EXPECT_EQ(std::filesystem::file_size(copy), 100u << 20);
  ::admin::ListGraphArtifactsResponse listed;
  ASSERT_TRUE(list(listed).ok());
  ASSERT_EQ(listed.artifacts_size(), 1);
  // The expected digest comes from a separate tool run on the source, so a mistake in the server's
  // own hashing cannot cancel itself out.
  EXPECT_EQ(listed.artifacts(0).checksum_sha256(), sha256sum(source));
  EXPECT_EQ(listed.artifacts(0).file_path(), copy);

  const std::string fifo = dir_.file("pipe");
  // A plain blocking open of a pipe for reading waits for a writer. The server has to refuse the
  // file before that point, or the call would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto refused = register_file("p1", fifo);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ostrane_test::scaled(std::chrono::seconds(5)));  // no writer ever comes
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.message(), "Failed copying '" + fifo + "' to 'graph_artifacts/p1-routing_graph.bin'");
  // The refused registration must leave no empty or partial p1 file beside the earlier copy.
  EXPECT_EQ(directory_names(artifacts_), std::set<std::string>{"big-routing_graph.bin"});
}

// The steps build on one another: the loaded graph, the store and the pointer file left by one are
// the starting point of the next, so they cannot be reordered freely.
TEST_F(AdminArtifactsBinaryTest, ActivationRollbackAndReload) {
  // Before any activation: no pointer.
  ::admin::ReloadGraphResponse reloaded;
  // A blank path counts as not given and sends the reload to the pointer. A missing pointer is
  // then told in the reply, with an OK status.
  ASSERT_TRUE(reload(" ", reloaded).ok());
  EXPECT_EQ(reloaded.message(), "graph_file_path not provided and no active pointer found");

  const std::string g1_source = dir_.file("g1.bin");
  // The chain joins neighbours in both directions, so 6 nodes give 2 * 5 = 10 edges, the numbers
  // in the activation message below.
  routing::test_support::write_chain_graph(g1_source, 6);
  ASSERT_TRUE(register_file("g1", g1_source).success());
  // Uploading does not look at whether the bytes are a graph, so a broken one can be stored and
  // fails at activation.
  ASSERT_TRUE(upload("b1", "", "broken graph", "").success());
  const std::string g1 = artifacts_ + "/g1-routing_graph.bin";

  auto first = activate("g1", "PROCEED", false);
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.message(), "Activated artifact 'g1' by op (6 nodes, 10 edges)");
  // In these replies artifact_id names the artifact that was active before the call: empty here,
  // g1 for the failed b1 below. A refused token leaves it empty even though g1 is active.
  EXPECT_EQ(first.artifact_id(), "");
  auto up = health();
  EXPECT_EQ(up.active_artifact_id(), "g1");
  EXPECT_TRUE(up.graph_loaded());
  EXPECT_EQ(up.message(), "Ostrane healthy (routing graph loaded)");

  // With g1 active there is something to go back to: g1 stays active in the store and in the
  // pointer, and b1 is marked rolled_back.
  auto broken = activate("b1", "PROCEED", false);
  EXPECT_FALSE(broken.success());
  EXPECT_EQ(broken.message(),
            "Activation failed and rollback attempted: Failed to open graph file: graph_artifacts/b1-routing_graph.bin");
  EXPECT_EQ(broken.artifact_id(), "g1");
  ::admin::ListGraphArtifactsResponse listed;
  ASSERT_TRUE(list(listed).ok());
  ASSERT_EQ(listed.artifacts_size(), 2);
  EXPECT_EQ(listed.artifacts(0).artifact_id(), "g1");
  EXPECT_TRUE(listed.artifacts(0).active());
  EXPECT_EQ(listed.artifacts(0).rollout_state(), "active");
  EXPECT_FALSE(listed.artifacts(1).active());
  EXPECT_EQ(listed.artifacts(1).rollout_state(), "rolled_back");
  EXPECT_EQ(read_file(pointer_), "g1\n" + g1);

  const std::string store_before = read_file(store_);
  // The token is matched exactly, trailing space included, and is checked before the store or the
  // pointer is touched.
  auto blank_token = activate("b1", "PROCEED ", false);
  EXPECT_EQ(blank_token.message(), "Confirm token required: PROCEED");
  EXPECT_EQ(blank_token.artifact_id(), "");
  EXPECT_EQ(read_file(store_), store_before);
  EXPECT_EQ(read_file(pointer_), "g1\n" + g1);

  // One more byte changes the file's digest but not the recorded one. The untouched source still
  // gives the expected digest, the changed copy the one that was got.
  std::ofstream(g1, std::ios::binary | std::ios::app) << '\n';
  auto staged = activate("g1", "PROCEED", true);
  EXPECT_EQ(staged.message(), "Preflight failed: Checksum mismatch for 'g1' (expected " + sha256sum(g1_source) +
                                  ", got " + sha256sum(g1) + ")");
  EXPECT_EQ(read_file(store_), store_before);

  // ReloadGraph through the pointer and from paths.
  const std::string other = dir_.file("other.bin");
  routing::test_support::write_chain_graph(other, 4);
  // Written by hand with CRLF line ends and an id the store does not know. The reload goes by the
  // second line and does not look for a record.
  std::ofstream(pointer_, std::ios::binary | std::ios::trunc) << "x\r\n" << other << "\r\n";
  ASSERT_TRUE(reload("", reloaded).ok());
  EXPECT_TRUE(reloaded.success());
  EXPECT_EQ(reloaded.message(), "Graph reloaded from " + other);
  EXPECT_EQ(reloaded.node_count(), 4u);
  // Four nodes in a chain make three neighbour pairs, so six directed edges.
  EXPECT_EQ(reloaded.edge_count(), 6u);

  // A pointer with no second line is a failed reply with an OK status, unlike the unreadable
  // pointer at the end of this test.
  std::ofstream(pointer_, std::ios::binary | std::ios::trunc) << "x\n";
  ASSERT_TRUE(reload("", reloaded).ok());
  EXPECT_EQ(reloaded.message(), "Malformed pointer file active_graph_artifact.txt");

  ASSERT_TRUE(reload(dir_.file("missing.bin"), reloaded).ok());
  EXPECT_FALSE(reloaded.success());
  // A path outside the data directory is given back in full, as the caller sent it; artifact files
  // are named relative to the data directory instead.
  EXPECT_EQ(reloaded.message(), "Failed reloading graph: Failed to open graph file: " + dir_.file("missing.bin"));
  EXPECT_EQ(reloaded.node_count(), 0u);

  routing::test_support::write_chain_graph(dir_.file("coarse.bin"), 3);
  // The manifest names coarse.bin without a directory and is written beside it. The count of 3
  // shows that the graph it names was loaded, not the one from before.
  const std::string manifest = dir_.file("region.json");
  ASSERT_TRUE(routing_store::testing::write_text_file(
                  manifest, routing_store::testing::routing_manifest_json(
                                routing_store::testing::make_routing_manifest("coarse.bin", {})))
                  .ok());
  ASSERT_TRUE(reload(manifest, reloaded).ok());
  EXPECT_TRUE(reloaded.success());
  EXPECT_EQ(reloaded.node_count(), 3u);

  std::filesystem::remove(pointer_);
  // A directory cannot be read as the pointer, and unlike a missing or malformed one this ends the
  // call with INTERNAL.
  std::filesystem::create_directory(pointer_);
  grpc::Status unreadable = reload("", reloaded);
  EXPECT_EQ(unreadable.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(unreadable.error_message().starts_with("Failed reading active_graph_artifact.txt: "))
      << unreadable.error_message();
}

// A store a version without a record limit wrote, of 3,000 short records
// and an active one, reads whole at start; one more upload goes in and
// reads back after a restart.
TEST_F(AdminArtifactsBinaryTest, AStoreOfThousandsOfRecordsReadsWholeAndTakesMore) {
  // The server is stopped before the store is overwritten, so that the next one meets the large
  // file at its start.
  server_.reset();
  ArtifactStore store;
  for (int i = 0; i < 3'000; ++i) {
    // Ids run from a10000 to a12999, all of one length, and i is also the creation time, so the
    // file is already in time order. The active record, i = 1,234, has the id a11234.
    const std::string id = "a" + std::to_string(10'000 + i);
    store.artifacts.push_back({id, artifacts_ + "/" + id + "-routing_graph.bin", "stable", i, std::string(64, 'f'),
                               i == 1'234, i == 1'234 ? "active" : "pending"});
  }
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << serialize_artifact_store(store).value();
  start();
  ::admin::ListGraphArtifactsResponse listed;
  ASSERT_TRUE(list(listed).ok());
  EXPECT_EQ(listed.artifacts_size(), 3'000);
  // The test writes no pointer file, so this id can only come from the record's active flag.
  EXPECT_EQ(health().active_artifact_id(), "a11234");

  auto reply = upload("b", "", "graph bytes", "");
  EXPECT_TRUE(reply.success()) << reply.message();
  // Restarting before the listing makes it come from disk and not from memory. The new record's
  // time is the present, far above 0 to 2,999, so it sorts last, at index 3,000.
  server_.reset();
  start();
  ::admin::ListGraphArtifactsResponse after;
  ASSERT_TRUE(list(after).ok());
  ASSERT_EQ(after.artifacts_size(), 3'001);
  EXPECT_EQ(after.artifacts(3'000).artifact_id(), "b");
  EXPECT_EQ(after.artifacts(1'234).artifact_id(), "a11234");
  EXPECT_TRUE(after.artifacts(1'234).active());
}

// The text is valid JSON, but a record without a required field must fail the whole store instead
// of being skipped.
TEST_F(AdminArtifactsBinaryTest, UnparsableStore) {
  const std::string broken = "{\"artifacts\": [ {\"artifact_id\": \"a\"} ]}";  // no file_path
  // Overwritten while the server runs: the listing that follows must notice, so the server may not
  // answer from a copy it read at start.
  std::ofstream(store_, std::ios::binary | std::ios::trunc) << broken;
  ::admin::ListGraphArtifactsResponse listed;
  grpc::Status status = list(listed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // Named within the data directory, never by the server's absolute path.
  EXPECT_EQ(status.error_message(), "Failed listing artifacts: Failed to parse graph_artifacts.json");
  auto reply = upload("u1", "", "data", "");
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "Failed to parse graph_artifacts.json");
  // A failed upload must not replace the unreadable store with a fresh one, which would lose
  // whatever could still be recovered from it.
  EXPECT_EQ(read_file(store_), broken);
  // Health still answers with an OK status, naming no active artifact.
  EXPECT_EQ(health().active_artifact_id(), "");
}

}  // namespace
}  // namespace ostrane::admin
