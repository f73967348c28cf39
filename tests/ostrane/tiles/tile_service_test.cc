// navigation.TileService through the real binary, against a small upstream
// of the test's own on loopback (tests/support/http_stub.h): hits, misses,
// upstream answers and failures, client deadlines, the upstream settings
// and the cache directory at start-up.
#include "ostrane/tiles/tile_service.h"
#include "ostrane/tiles/tile_upstream.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/http_stub.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using testing::HttpStub;
using testing::ServerProcess;

constexpr const char* png = "image/png";
constexpr const char* protobuf = "application/x-protobuf";

struct TileCall {
  grpc::Status status;
  ::navigation::GetTileResponse reply;
};

TileCall get_tile(int port, int32_t zoom, int32_t x, int32_t y, const std::string& format) {
  auto stub = ::navigation::TileService::NewStub(testing::loopback_channel(port));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ::navigation::GetTileRequest request;
  request.set_zoom(zoom);
  request.set_x(x);
  request.set_y(y);
  request.set_format(format);
  TileCall call;
  call.status = stub->GetTile(&context, request, &call.reply);
  return call;
}

bool is_empty_reply(const TileCall& call) { return call.status.ok() && call.reply.ByteSizeLong() == 0; }

std::optional<std::string> read_file(const std::string& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file below `dir`, relative, sorted.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One server over one upstream stub for the suite; each test uses tiles of
// its own.
class TileProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ostrane_test::TempDir("tile_proxy");
    stub_ = new HttpStub();
    // Missing parents of the cache directory are created at start-up.
    server_ = new ServerProcess({{"TILE_SERVER_URL", stub_->url()}, {"TILE_CACHE_DIR", cache_dir()}});
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete stub_;
    delete dir_;
  }

  static std::string cache_dir() { return dir_->file("cache/tiles"); }
  static std::string cached(const std::string& relative) { return cache_dir() + "/" + relative; }

  static ostrane_test::TempDir* dir_;
  static HttpStub* stub_;
  static ServerProcess* server_;
};

ostrane_test::TempDir* TileProxyTest::dir_ = nullptr;
HttpStub* TileProxyTest::stub_ = nullptr;
ServerProcess* TileProxyTest::server_ = nullptr;

TEST_F(TileProxyTest, MissIsFetchedAndStoredThenServedFromTheCache) {
  std::string tile("\x1a\x02\x00\x01", 4);
  while (tile.size() < 30'000) tile += tile;
  // The upstream's content type does not matter.
  stub_->set("/tiles/14/8529/5975.pbf", HttpStub::reply("200 OK", tile, "Content-Type: text/html\r\n"));
  for (int call_number = 1; call_number <= 2; ++call_number) {
    auto call = get_tile(server_->port(), 14, 8529, 5975, "pbf");
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    EXPECT_TRUE(call.reply.success());
    EXPECT_EQ(call.reply.data(), tile);
    EXPECT_EQ(call.reply.content_type(), protobuf);
    EXPECT_EQ(stub_->hits("/tiles/14/8529/5975.pbf"), 1) << "call " << call_number;
  }
  EXPECT_EQ(read_file(cached("14/8529/5975.pbf")), tile);
}

TEST_F(TileProxyTest, FormatShapesTheUrlAndTheCacheFile) {
  struct Case {
    const char* format;
    int32_t zoom, x, y;
    std::string relative;
    const char* content_type;
  };
  for (const Case& c : std::vector<Case>{
           {"pbf", 3, 0, 0, "3/0/0.pbf", protobuf},
           {"PBF", 3, 0, 1, "3/0/1.png", png},
           {"jpg", 3, 0, 2, "3/0/2.png", png},
           {"", 3, 0, 3, "3/0/3.png", png},
           {"pbf ", 3, 0, 4, "3/0/4.png", png},
           {"png", 0, 0, 0, "0/0/0.png", png},
           {"png", 30, (1 << 30) - 1, 0, "30/1073741823/0.png", png},
       }) {
    const std::string url_path = "/tiles/" + c.relative;
    stub_->set(url_path, HttpStub::reply("200 OK", c.relative));
    auto call = get_tile(server_->port(), c.zoom, c.x, c.y, c.format);
    ASSERT_TRUE(call.status.ok()) << c.relative << ": " << call.status.error_message();
    EXPECT_EQ(call.reply.data(), c.relative);
    EXPECT_EQ(call.reply.content_type(), c.content_type) << c.relative;
    EXPECT_EQ(stub_->hits(url_path), 1) << c.relative;
    EXPECT_EQ(read_file(cached(c.relative)), c.relative);
  }
}

TEST_F(TileProxyTest, TilesOutsideTheMapAreRefusedAndNeitherFetchedNorCached) {
  struct Case {
    int32_t zoom, x, y;
    std::string relative;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {3, -1, 2, "3/-1/2.png", "x, y: must be 0 to 7 at zoom 3"},
           {3, 9, 9, "3/9/9.png", "x, y: must be 0 to 7 at zoom 3"},
           {3, 2, 8, "3/2/8.png", "x, y: must be 0 to 7 at zoom 3"},
           {31, 0, 0, "31/0/0.png", "zoom: must be 0 to 30"},
           {INT32_MIN, INT32_MAX, -7, "-2147483648/2147483647/-7.png", "zoom: must be 0 to 30"},
       }) {
    const std::string url_path = "/tiles/" + c.relative;
    stub_->set(url_path, HttpStub::reply("200 OK", "tile"));
    auto call = get_tile(server_->port(), c.zoom, c.x, c.y, "png");
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.relative;
    EXPECT_EQ(call.status.error_message(), c.message) << c.relative;
    EXPECT_EQ(stub_->hits(url_path), 0) << c.relative;
    EXPECT_FALSE(fs::exists(cached(c.relative))) << c.relative;
  }
}

TEST_F(TileProxyTest, AnEndlessUpstreamBodyIsCutAndNothingStored) {
  const std::string tile(max_tile_bytes + 1, 't');
  stub_->set("/tiles/6/1/1.png", HttpStub::reply("200 OK", tile));
  auto call = get_tile(server_->port(), 6, 1, 1, "png");
  EXPECT_EQ(call.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(call.status.error_message(), "Failed to read tile data: tile body larger than 16777216 bytes");
  EXPECT_FALSE(fs::exists(cached("6/1/1.png")));
}

TEST_F(TileProxyTest, UpstreamAnswersOtherThanATileStoreNothing) {
  struct Case {
    const char* name;
    int32_t y;
    HttpStub::Answer answer;
    grpc::StatusCode want_code;
    std::string want_message;  // the whole message, or its start when it ends in ": "
  };
  const std::string head_only = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n";
  stub_->set("/tiles/9/9/100.png", HttpStub::reply("200 OK", "moved tile"));
  for (const Case& c : std::vector<Case>{
           {"404 is the empty reply", 1, HttpStub::reply("404 Not Found", "no such tile"), grpc::StatusCode::OK, ""},
           {"503", 2, HttpStub::reply("503 Service Unavailable", "busy"), grpc::StatusCode::INTERNAL,
            "Tile server returned error: 503 Service Unavailable"},
           {"reason from the table, not the server", 3, HttpStub::reply("500 Oops", ""), grpc::StatusCode::INTERNAL,
            "Tile server returned error: 500 Internal Server Error"},
           {"code without a reason", 4, HttpStub::reply("599 Whatever", ""), grpc::StatusCode::INTERNAL,
            "Tile server returned error: 599 <unknown status code>"},
           {"body breaks off", 5, {head_only + "short", false}, grpc::StatusCode::INTERNAL,
            "Failed to read tile data: "},
           {"404 whose body breaks off", 6, {"HTTP/1.1 404 Not Found\r\nContent-Length: 99\r\n\r\nx", false},
            grpc::StatusCode::OK, ""},
           {"redirect to a local file", 7,
            HttpStub::reply("302 Found", "", "Location: file:///etc/hostname\r\n"), grpc::StatusCode::INTERNAL,
            "Failed to fetch tile: "},
           {"not HTTP", 8, {"hello\r\n\r\n", false}, grpc::StatusCode::INTERNAL, "Failed to fetch tile: "},
           {"head breaks off", 10, {"HTTP/1.1 200 OK\r\nContent-Le", false}, grpc::StatusCode::INTERNAL,
            "Failed to fetch tile: "},
       }) {
    stub_->set("/tiles/9/9/" + std::to_string(c.y) + ".png", c.answer);
    auto call = get_tile(server_->port(), 9, 9, c.y, "png");
    EXPECT_EQ(call.status.error_code(), c.want_code) << c.name << ": " << call.status.error_message();
    if (c.want_code == grpc::StatusCode::OK) {
      EXPECT_TRUE(is_empty_reply(call)) << c.name;
    } else if (c.want_message.ends_with(": ")) {
      EXPECT_TRUE(call.status.error_message().starts_with(c.want_message)) << c.name << ": " << call.status.error_message();
      EXPECT_GT(call.status.error_message().size(), c.want_message.size()) << c.name;
    } else {
      EXPECT_EQ(call.status.error_message(), c.want_message) << c.name;
    }
  }
  // A redirect to http is followed, and the tile is stored under its own name.
  stub_->set("/tiles/9/9/9.png", HttpStub::reply("301 Moved Permanently", "", "Location: /tiles/9/9/100.png\r\n"));
  auto moved = get_tile(server_->port(), 9, 9, 9, "png");
  ASSERT_TRUE(moved.status.ok()) << moved.status.error_message();
  EXPECT_EQ(moved.reply.data(), "moved tile");
  EXPECT_EQ(files_below(cached("9")), std::vector<std::string>{"9/9.png"});
}

TEST_F(TileProxyTest, CachedEntriesAreServedAsTheyAreOrFetchedAgain) {
  write_file(cached("5/1/1.png"), "cached tile");
  write_file(cached("5/1/2.pbf"), "");
  fs::create_directories(cached("5/1/3.png"));
  stub_->set("/tiles/5/1/3.png", HttpStub::reply("200 OK", "fresh tile"));

  auto hit = get_tile(server_->port(), 5, 1, 1, "png");
  EXPECT_TRUE(hit.reply.success());
  EXPECT_EQ(hit.reply.data(), "cached tile");
  EXPECT_EQ(hit.reply.content_type(), png);
  auto empty = get_tile(server_->port(), 5, 1, 2, "pbf");
  EXPECT_TRUE(empty.reply.success());
  EXPECT_EQ(empty.reply.data(), "");
  EXPECT_EQ(empty.reply.content_type(), protobuf);
  EXPECT_EQ(stub_->hits("/tiles/5/1/1.png") + stub_->hits("/tiles/5/1/2.pbf"), 0);

  // A directory in the tile's place: reported, fetched, served; the store
  // fails without a word and leaves nothing behind.
  auto blocked = get_tile(server_->port(), 5, 1, 3, "png");
  ASSERT_TRUE(blocked.status.ok()) << blocked.status.error_message();
  EXPECT_EQ(blocked.reply.data(), "fresh tile");
  EXPECT_EQ(stub_->hits("/tiles/5/1/3.png"), 1);
  EXPECT_NE(server_->stderr_text().find("Failed to read cached tile: not a regular file\n"), std::string::npos)
      << server_->stderr_text();
  EXPECT_TRUE(fs::is_directory(cached("5/1/3.png")));
  EXPECT_EQ(files_below(cached("5")), (std::vector<std::string>{"1/1.png", "1/2.pbf"}));
}

TEST_F(TileProxyTest, ClientDeadlineBeforeASlowUpstreamAbortsTheFetchAndStoresNothing) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\nConnection: close\r\n\r\n";
  stub_->set("/tiles/7/7/1.png", {"", true});                       // no answer at all
  stub_->set("/tiles/7/7/2.png", {head + std::string(100, 'x'), true});  // a body that stops
  for (int32_t y : {1, 2}) {
    const int hangups_before = stub_->hangups();
    // A raw request: a grpc client would end the call at its own deadline
    // before the server's answer arrives.
    ::navigation::GetTileRequest request;
    request.set_zoom(7);
    request.set_x(7);
    request.set_y(y);
    auto answer = testing::h2_post(server_->port(), "/navigation.TileService/GetTile",
                                   testing::grpc_frame(request.SerializeAsString()), {"grpc-timeout: 300m"});
    EXPECT_EQ(answer.header("grpc-status"), "1") << y << answer.log;
    EXPECT_EQ(answer.header("grpc-message"), "Timeout expired") << y;
    // The transfer is dropped soon after the call ends, not when the upstream gives up.
    ostrane_test::eventually([&] { return stub_->hangups() != hangups_before; });
    EXPECT_EQ(stub_->hangups(), hangups_before + 1) << y;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(cached("7")));
}

// The upstream settings, each with a cached tile and a miss.
TEST(TileUpstreamSettingTest, NoneEmptyAndFileUpstreams) {
  ostrane_test::TempDir dir("tile_settings");
  write_file(dir.file("files/tiles/2/2/3.png"), "local file");
  struct Case {
    const char* name;
    std::optional<std::string> upstream;
    const char* banner_line;
    bool cached_served;
  };
  for (const Case& c : std::vector<Case>{
           {"no upstream", std::nullopt, "Tile Server URL: disabled (no upstream configured)\n", false},
           {"empty upstream", "", "Tile Server URL: \n", true},
           {"file upstream", "file://" + dir.file("files"), nullptr, true},
       }) {
    const std::string cache = dir.file(std::string("cache-") + c.name);
    write_file(cache + "/2/2/2.png", "cached tile");
    std::map<std::string, std::string> env = {{"TILE_CACHE_DIR", cache}};
    if (c.upstream) env["TILE_SERVER_URL"] = *c.upstream;
    ServerProcess server(env);
    ASSERT_TRUE(server.wait_ready()) << c.name << server.stderr_text();
    if (c.banner_line) {
      EXPECT_NE(server.stdout_text().find(c.banner_line), std::string::npos) << c.name;
    }

    auto hit = get_tile(server.port(), 2, 2, 2, "png");
    auto miss = get_tile(server.port(), 2, 2, 3, "png");
    if (c.cached_served) {
      EXPECT_EQ(hit.reply.data(), "cached tile") << c.name;
      EXPECT_EQ(miss.status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_TRUE(miss.status.error_message().starts_with("Failed to fetch tile: ")) << miss.status.error_message();
    } else {
      EXPECT_TRUE(is_empty_reply(hit)) << c.name;
      EXPECT_TRUE(is_empty_reply(miss)) << c.name;
    }
    EXPECT_EQ(files_below(cache), std::vector<std::string>{"2/2/2.png"}) << c.name;
  }
}

TEST(TileUpstreamSettingTest, OptionWinsOverTheVariableAndItsPasswordIsNeverShown) {
  ostrane_test::TempDir dir("tile_option");
  HttpStub stub;
  stub.set("/tiles/1/1/1.png", HttpStub::reply("200 OK", "from the option"));
  stub.set("/tiles/2/1/2.png", HttpStub::reply("503 Service Unavailable", ""));
  const std::string with_password = "http://tileuser:s3cret@127.0.0.1:" + std::to_string(stub.port());
  ServerProcess server({{"TILE_CACHE_DIR", dir.path()}, {"TILE_SERVER_URL", "http://127.0.0.1:1"}},
                       testing::any_port, {"--tile-server-url", with_password});
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();

  auto tile = get_tile(server.port(), 1, 1, 1, "png");
  ASSERT_TRUE(tile.status.ok()) << tile.status.error_message();
  EXPECT_EQ(tile.reply.data(), "from the option");
  auto failed = get_tile(server.port(), 2, 1, 2, "png");
  EXPECT_EQ(failed.status.error_message(), "Tile server returned error: 503 Service Unavailable");

  const std::string out = server.stdout_text();
  EXPECT_NE(out.find("Tile Server URL: http://tileuser:***@127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ((out + server.stderr_text()).find("s3cret"), std::string::npos);
}

TEST(TileUpstreamSettingTest, CachedTilesOutliveTheUpstream) {
  ostrane_test::TempDir dir("tile_gone");
  HttpStub stub;
  stub.set("/tiles/4/4/4.png", HttpStub::reply("200 OK", "kept"));
  ServerProcess server({{"TILE_CACHE_DIR", dir.path()}, {"TILE_SERVER_URL", stub.url()}});
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  ASSERT_EQ(get_tile(server.port(), 4, 4, 4, "png").reply.data(), "kept");

  stub.stop();
  EXPECT_EQ(get_tile(server.port(), 4, 4, 4, "png").reply.data(), "kept");
  auto miss = get_tile(server.port(), 4, 4, 5, "png");
  EXPECT_EQ(miss.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(miss.status.error_message().starts_with("Failed to fetch tile: ")) << miss.status.error_message();
}

TEST(TileStartupTest, CacheDirectoryThatCannotBeCreatedEndsStartUp) {
  ostrane_test::TempDir dir("tile_startup");
  write_file(dir.file("file"), "x");
  testing::RunOptions options;
  options.args = {"--bind-address", "127.0.0.1:0"};
  options.env = {{"TILE_CACHE_DIR", dir.file("file/tiles")}, {"TELEMETRY_DIR", dir.file("telemetry")},
                 {"ADMIN_DATA_DIR", dir.file("admin")},         {"OSTRANE_STATE_DIR", dir.file("state")},
                 {"ESP32_UDP_ENABLED", "false"},                {"USE_GPSD", "false"},
                 {"GPSD_HOST", "127.0.0.1:1"}};
  auto result = testing::run_binary(OSTRANE_BINARY, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Error: Failed to create cache directory\n\nCaused by:\n    " + dir.file("file/tiles") +
                            ": Not a directory (os error 20)\n");
  EXPECT_EQ(result.out, "GPS Service: Using mock GPS data\n");  // only the GPS service came before
}

}  // namespace
}  // namespace ostrane
