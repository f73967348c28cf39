// The HTTP(S) client of the tile proxy: one GET of an upstream tile URL,
// blocking, with libcurl's easy interface.
//
// The client speaks http and https only, on redirects too (up to 10 are
// followed), and verifies TLS peers and host names. It sets no time-out of
// its own: a transfer ends when the upstream answers, the connection fails,
// or the caller raises its abort flag (checked about once a second and on
// every chunk received). It sends no header of its own.
//
// Requires: curl_global_init has run once before any thread that uses the
// client started (main does it).
//
// Thread safety: `get` may be called from any number of threads at once;
// each transfer takes an easy handle of its own from a small pool, and the
// handles keep their connections open for the next transfer.
// Ownership: the client owns its idle handles and frees them when it goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane {

// What one GET brought back.
// The most bytes of one tile, fetched or read from the cache: far above any
// real tile (tens of KiB), so an endless upstream body cannot exhaust memory.
inline constexpr size_t max_tile_bytes = size_t{16} << 20;

struct HttpFetch {
  enum class Outcome {
    // A response arrived whole: `status` and, for 2xx, `body`.
    complete,
    // The request could not be sent or no whole final response head arrived.
    no_response,
    // The final response head (`status`) arrived, then the body failed.
    body_failed,
  };
  Outcome outcome = Outcome::no_response;
  int status = 0;          // complete and body_failed
  std::string body;        // complete with a 2xx status only; other bodies are dropped
  std::string error_text;  // no_response and body_failed: the client's error text
};

class TileUpstream {
 public:
  TileUpstream() = default;
  TileUpstream(const TileUpstream&) = delete;
  TileUpstream& operator=(const TileUpstream&) = delete;
  ~TileUpstream();

  // Blocks for one GET of `url`. Raising `abort` ends the transfer early as
  // no_response or body_failed.
  HttpFetch get(const std::string& url, const std::atomic<bool>& abort) const;

 private:
  void* take_handle() const;
  void give_back(void* handle) const;

  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;  // guarded by mu_; CURL* easy handles
};

// A 2xx status.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The standard reason phrase of an HTTP status code ("Service Unavailable"
// for 503), or nullopt for a code that has none.
std::optional<std::string_view> http_reason_phrase(int status);

}  // namespace ostrane
