#include "ostrane/tiles/tile_upstream.h"

#include <curl/curl.h>

#include <charconv>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace ostrane {
namespace {

// Idle handles kept for reuse; more are made when more transfers run at
// once, and those beyond this many are freed when they come back.
constexpr size_t max_idle_handles = 16;

// What the callbacks of one transfer see. Each response head (redirects and
// informational answers included) replaces the previous one.
struct Transfer {
  const std::atomic<bool>* abort = nullptr;
  int head_status = 0;     // status line of the latest head
  bool head_done = false;  // the latest head ended (its blank line arrived)
  std::string body;        // of a 2xx response only
  bool too_large = false;  // the body passed max_tile_bytes: the transfer was ended
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK\r\n", "HTTP/2 404 \r\n": the code follows the first space.
    transfer->head_done = false;
    transfer->head_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const char* first = line.data() + space + 1;
      std::from_chars(first, line.data() + line.size(), transfer->head_status);
    }
  } else if (line == "\r\n" || line == "\n") {
    transfer->head_done = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->abort->load(std::memory_order_relaxed)) return 0;  // ends the transfer
  // Only a tile is kept; the body of an error answer is read and dropped.
  if (is_success(transfer->head_status)) {
    // An endless body must not take the memory of the process.
    if (transfer->body.size() + size * count > max_tile_bytes) {
      transfer->too_large = true;
      return 0;  // ends the transfer
    }
    transfer->body.append(data, size * count);
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

// Options of every transfer; a handle comes back reset, so all are set anew.
void set_options(CURL* handle, const std::string& url, Transfer& transfer, char* error_buffer) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Safe with many threads: no SIGALRM around name resolution.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // An upstream (or a redirect) must not turn the proxy into a reader of
  // local files or a client of other protocols.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
}

}  // namespace

TileUpstream::~TileUpstream() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* TileUpstream::take_handle() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void TileUpstream::give_back(void* handle) const {
  // Reset keeps the handle's open connections and caches.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_handles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpFetch TileUpstream::get(const std::string& url, const std::atomic<bool>& abort) const {
  HttpFetch fetch;
  auto* handle = static_cast<CURL*>(take_handle());
  if (handle == nullptr) {
    fetch.error_text = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return fetch;
  }
  Transfer transfer;
  transfer.abort = &abort;
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_options(handle, url, transfer, error_buffer);
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK && !transfer.head_done) {
    // curl takes a connection closed inside the head for a complete answer
    // without a body; storing that as an empty tile would serve it forever.
    fetch.error_text = "connection closed before the response head was complete";
  } else if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    fetch.outcome = HttpFetch::Outcome::complete;
    fetch.status = static_cast<int>(status);
    if (is_success(fetch.status)) fetch.body = std::move(transfer.body);
  } else {
    fetch.error_text = transfer.too_large ? fmt::format("tile body larger than {} bytes", max_tile_bytes)
                       : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                 : curl_easy_strerror(code);
    // A final head is one that curl does not answer by following a
    // redirect or by waiting for the next head.
    const bool final_head = transfer.head_done && transfer.head_status >= 200 &&
                            !(transfer.head_status >= 300 && transfer.head_status <= 399);
    if (final_head) {
      fetch.outcome = HttpFetch::Outcome::body_failed;
      fetch.status = transfer.head_status;
    }
  }
  give_back(handle);
  return fetch;
}

std::optional<std::string_view> http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace ostrane
