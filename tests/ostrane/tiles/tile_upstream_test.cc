// The tile proxy's HTTP client against a loopback stub: how each answer is
// classified, many transfers at once through the handle pool, and the abort
// flag ending a stalled transfer.
#include "ostrane/tiles/tile_upstream.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_stub.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using testing::HttpStub;
using Outcome = HttpFetch::Outcome;

class TileUpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  HttpFetch get(const std::string& url) { return client_.get(url, never_); }

  HttpStub stub_;
  TileUpstream client_;
  const std::atomic<bool> never_{false};
};

TEST_F(TileUpstreamTest, EachAnswerIsCompleteOrFailedBeforeOrAfterItsHead) {
  struct Case {
    const char* name;
    HttpStub::Answer answer;
    Outcome want;
    int want_status;
    const char* want_body;
  };
  stub_.set("/moved", HttpStub::reply("200 OK", "moved tile"));
  for (const Case& c : std::vector<Case>{
           {"tile", HttpStub::reply("200 OK", "tile"), Outcome::complete, 200, "tile"},
           {"empty tile", HttpStub::reply("204 No Content", ""), Outcome::complete, 204, ""},
           {"error body dropped", HttpStub::reply("404 Not Found", "page"), Outcome::complete, 404, ""},
           {"tile breaks off", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", false}, Outcome::body_failed, 200, ""},
           {"404 breaks off", {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nab", false}, Outcome::body_failed, 404,
            ""},
           {"head breaks off", {"HTTP/1.1 200 OK\r\nContent-Len", false}, Outcome::no_response, 0, ""},
           {"redirect followed", HttpStub::reply("302 Found", "", "Location: /moved\r\n"), Outcome::complete, 200,
            "moved tile"},
           {"redirect to a file", HttpStub::reply("302 Found", "", "Location: file:///etc/hostname\r\n"),
            Outcome::no_response, 0, ""},
           {"redirect without a target", HttpStub::reply("302 Found", ""), Outcome::complete, 302, ""},
       }) {
    stub_.set("/tile", c.answer);
    const HttpFetch fetch = get(stub_.url() + "/tile");
    EXPECT_EQ(fetch.outcome, c.want) << c.name << ": " << fetch.error_text;
    EXPECT_EQ(fetch.status, c.want_status) << c.name;
    EXPECT_EQ(fetch.body, c.want_body) << c.name;
    EXPECT_EQ(fetch.error_text.empty(), c.want == Outcome::complete) << c.name << ": " << fetch.error_text;
  }
}

TEST_F(TileUpstreamTest, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string& url : {std::string("file:///etc/hostname"), std::string("/tiles/1/1/1.png"),
                                std::string("ftp://127.0.0.1:") + std::to_string(stub_.port()) + "/x",
                                std::string("gopher://127.0.0.1:") + std::to_string(stub_.port()) + "/x"}) {
    const HttpFetch fetch = get(url);
    EXPECT_EQ(fetch.outcome, Outcome::no_response) << url;
    EXPECT_FALSE(fetch.error_text.empty()) << url;
  }
  EXPECT_EQ(stub_.hits("/x"), 0);
  stub_.stop();
  EXPECT_EQ(get(stub_.url() + "/tile").outcome, Outcome::no_response);
}

TEST_F(TileUpstreamTest, ManyTransfersAtOnce) {
  for (int i = 0; i < 8; ++i) stub_.set("/t" + std::to_string(i), HttpStub::reply("200 OK", "tile " + std::to_string(i)));
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        const HttpFetch fetch = get(stub_.url() + "/t" + std::to_string(i));
        if (fetch.outcome == Outcome::complete && fetch.body == "tile " + std::to_string(i)) ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 80);
}

TEST_F(TileUpstreamTest, AbortEndsAStalledTransferSoon) {
  stub_.set("/head", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nab", true});
  stub_.set("/nothing", {"", true});
  for (const char* path : {"/head", "/nothing"}) {
    std::atomic<bool> abort{false};
    std::chrono::steady_clock::time_point raised;
    // Raised once the stub has the request, so that the transfer is stalled
    // on the stub's answer (and not yet connecting) when it ends.
    std::thread raise([&] {
      EXPECT_TRUE(ostrane_test::eventually([&] { return stub_.hits(path) == 1; })) << path;
      raised = std::chrono::steady_clock::now();
      abort = true;
    });
    const HttpFetch fetch = client_.get(stub_.url() + path, abort);
    const auto ended = std::chrono::steady_clock::now();
    raise.join();
    EXPECT_LT(ended - raised, ostrane_test::scaled(std::chrono::seconds(3))) << path;
    EXPECT_NE(fetch.outcome, Outcome::complete) << path;
  }
  // The client hung up on both: neither connection waits for the upstream.
  EXPECT_TRUE(ostrane_test::eventually([&] { return stub_.hangups() == 2; })) << stub_.hangups() << " hang-ups";
}

TEST(HttpReasonPhraseTest, StandardTableOnly) {
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(http_reason_phrase(599), std::nullopt);
  EXPECT_EQ(http_reason_phrase(0), std::nullopt);
}

}  // namespace
}  // namespace ostrane
