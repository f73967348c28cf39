// A raw HTTP/2 client over loopback, for tests and benchmarks that must send
// what no well-behaved client library would: many streams that never end,
// header blocks continued without end. It writes frames as given and reads
// back the server's frames; nothing is checked or answered on its own
// (SETTINGS are acknowledged only when asked to).
//
// Header blocks are HPACK literals without indexing and without Huffman
// coding, so the bytes sent are exactly the bytes given.
//
// Thread safety: one object per thread. Header-only.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrane_test {

namespace h2 {
inline constexpr uint8_t data = 0x0, headers = 0x1, rst_stream = 0x3, settings = 0x4, ping = 0x6, goaway = 0x7,
                         window_update = 0x8, continuation = 0x9;
inline constexpr uint8_t end_stream = 0x1, ack = 0x1, end_headers = 0x4;
inline constexpr uint16_t settings_max_concurrent_streams = 0x3, settings_initial_window_size = 0x4,
                          settings_max_header_list_size = 0x6;
inline constexpr uint32_t refused_stream = 0x7, cancel = 0x8;
}  // namespace h2

struct Http2Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  size_t length = 0;  // of the payload, kept or not

  uint32_t u32_at(size_t at) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(payload[at + i]);
    return v;
  }
  // The value of `id` in a SETTINGS frame, if present.
  std::optional<uint32_t> setting(uint16_t id) const {
    for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
      const uint16_t key = static_cast<uint16_t>(static_cast<uint8_t>(payload[at]) << 8 |
                                                 static_cast<uint8_t>(payload[at + 1]));
      if (key == id) return u32_at(at + 2);
    }
    return std::nullopt;
  }
};

// HPACK integer with an `prefix_bits`-bit prefix, the first byte's high bits
// set to `first`.
inline void hpack_integer(std::string& out, uint8_t first, int prefix_bits, uint64_t value) {
  const uint64_t max_prefix = (1u << prefix_bits) - 1;
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// One header field as a literal without indexing, with a literal name.
inline std::string hpack_literal(const std::string& name, const std::string& value) {
  std::string out(1, '\0');
  hpack_integer(out, 0, 7, name.size());
  out += name;
  hpack_integer(out, 0, 7, value.size());
  out += value;
  return out;
}

// The header block of a gRPC POST to `path`.
inline std::string grpc_request_block(const std::string& path) {
  return hpack_literal(":method", "POST") + hpack_literal(":scheme", "http") + hpack_literal(":path", path) +
         hpack_literal(":authority", "localhost") + hpack_literal("content-type", "application/grpc") +
         hpack_literal("te", "trailers");
}

// A TCP connection to 127.0.0.1:`port` with TCP_NODELAY; -1 when refused.
// A `receive_buffer_bytes` above 0 sets the socket's receive buffer before
// it connects, so the window it offers the server stays that small.
inline int connect_loopback(int port, int receive_buffer_bytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

class RawHttp2Connection {
 public:
  // Connects to 127.0.0.1:`port` (see connect_loopback) and sends the
  // preface and an empty SETTINGS.
  explicit RawHttp2Connection(int port, int receive_buffer_bytes = 0) {
    fd_ = connect_loopback(port, receive_buffer_bytes);
    if (fd_ < 0) return;
    send_bytes(preface_bytes());
  }
  ~RawHttp2Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttp2Connection(const RawHttp2Connection&) = delete;
  RawHttp2Connection& operator=(const RawHttp2Connection&) = delete;

  // Takes a socket already connected (another source address, say; -1 for
  // none) and sends the preface and an empty SETTINGS.
  struct Connected {
    int fd;
  };
  explicit RawHttp2Connection(Connected connected) : fd_(connected.fd) {
    if (fd_ >= 0) send_bytes(preface_bytes());
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False once a send failed or the server closed the connection.
  bool open() const { return fd_ >= 0 && !closed_; }

  // The bytes of one frame, for sending many at once with send_bytes.
  static std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    std::string frame;
    frame.reserve(9 + payload.size());
    const size_t n = payload.size();
    frame += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
              static_cast<char>(flags)};
    frame += {static_cast<char>(stream >> 24 & 0x7f), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
              static_cast<char>(stream)};
    frame += payload;
    return frame;
  }

  // A client's first bytes: the connection preface and an empty SETTINGS.
  static std::string preface_bytes() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame_bytes(h2::settings, 0, 0, ""); }
  // preface_bytes(), then at once the acknowledgement of the server's
  // SETTINGS, for a client that does not wait to read them.
  static std::string opening_bytes() { return preface_bytes() + frame_bytes(h2::settings, h2::ack, 0, ""); }
  // SETTINGS and WINDOW_UPDATE that open the flow-control windows, the
  // connection's and every stream's, as wide as HTTP/2 allows: the server
  // may send all it has, and only the socket holds it back.
  static std::string wide_window_bytes() {
    constexpr uint32_t widest = 0x7fffffff;
    std::string setting{0, static_cast<char>(h2::settings_initial_window_size)};
    std::string increment;
    for (int shift = 24; shift >= 0; shift -= 8) {
      setting.push_back(static_cast<char>(widest >> shift));
      increment.push_back(static_cast<char>((widest - 65535) >> shift));
    }
    return frame_bytes(h2::settings, 0, 0, setting) + frame_bytes(h2::window_update, 0, 0, increment);
  }
  // A stream opened with the whole header block `block` and reset at once
  // (RST_STREAM with CANCEL), as a client cancelling its call.
  static std::string open_and_reset(uint32_t stream, const std::string& block) {
    return frame_bytes(h2::headers, h2::end_headers, stream, block) +
           frame_bytes(h2::rst_stream, 0, stream, std::string{0, 0, 0, static_cast<char>(h2::cancel)});
  }

  // Sends one frame; false when the connection is gone.
  bool send_frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    return send_bytes(frame_bytes(type, flags, stream, payload));
  }

  bool send_bytes(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size() && !closed_) {
      // Keep reading while writing: a server that stops reading may still
      // be sending (a GOAWAY before it closes).
      read_available(std::chrono::milliseconds(0));
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        closed_ = true;
        break;
      }
      const ssize_t sent = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) {
        closed_ = true;
        break;
      }
      at += static_cast<size_t>(sent);
    }
    return !closed_;
  }

  // Reads whatever arrives within `wait`, and parses complete frames into
  // frames(). Marks the connection closed on end of stream or an error.
  void read_available(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        break;
      }
      if (n > 0) received_.append(buf, static_cast<size_t>(n));
      parse();
    } while (std::chrono::steady_clock::now() < end);
  }

  // Reads until `done()` holds or the connection closes or `limit` passes.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && !closed_ && std::chrono::steady_clock::now() < end) read_available(std::chrono::milliseconds(20));
    return done();
  }

  // Acknowledges every SETTINGS frame received so far that is not an ACK.
  void acknowledge_settings() {
    for (; acknowledged_ < frames_.size(); ++acknowledged_) {
      if (frames_[acknowledged_].type == h2::settings && (frames_[acknowledged_].flags & h2::ack) == 0) {
        send_frame(h2::settings, h2::ack, 0, "");
      }
    }
  }

  const std::vector<Http2Frame>& frames() const { return frames_; }
  // Forgets the frames received so far (a long flood would keep them all).
  void clear_frames() {
    frames_.clear();
    acknowledged_ = 0;
  }
  const Http2Frame* find(uint8_t type, uint32_t stream) const {
    for (const auto& f : frames_) {
      if (f.type == type && f.stream == stream) return &f;
    }
    return nullptr;
  }
  const Http2Frame* find_type(uint8_t type) const {
    for (const auto& f : frames_) {
      if (f.type == type) return &f;
    }
    return nullptr;
  }
  // A short account of the frames received, for failure messages.
  std::string summary() const {
    std::string out = closed_ ? "closed;" : "open;";
    for (const auto& f : frames_) {
      out += " type=" + std::to_string(f.type) + "/stream=" + std::to_string(f.stream);
      if (f.type == h2::rst_stream || f.type == h2::goaway) out += "/code=" + std::to_string(f.u32_at(f.type == h2::goaway ? 4 : 0));
    }
    return out;
  }

 private:
  void parse() {
    size_t at = 0;
    while (received_.size() - at >= 9) {
      const auto* b = reinterpret_cast<const uint8_t*>(received_.data() + at);
      const size_t n = size_t(b[0]) << 16 | size_t(b[1]) << 8 | b[2];
      if (received_.size() - at < 9 + n) break;
      Http2Frame f;
      f.type = b[3];
      f.flags = b[4];
      f.stream = (uint32_t(b[5]) << 24 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 8 | b[8]) & 0x7fffffff;
      f.length = n;
      // DATA payloads are not kept: only their presence matters here.
      if (f.type != h2::data) f.payload = received_.substr(at + 9, n);
      frames_.push_back(std::move(f));
      at += 9 + n;
    }
    received_.erase(0, at);
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
  std::vector<Http2Frame> frames_;
  size_t acknowledged_ = 0;
};

}  // namespace ostrane_test
