// Splits one direction of an HTTP/2 connection into frame headers, from
// the bytes as they come (cut anywhere), skipping payloads unread; and the
// frame types and flags the transport's guards look at.
//
// A feed may stop at a frame (its callback says so) and go on later from
// the next byte: the reader keeps its place.
//
// Thread safety: none; one reader per direction of a connection.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::transport {

// HTTP/2 frame types and flags.
inline constexpr uint8_t frame_data = 0x0, frame_headers = 0x1, frame_rst_stream = 0x3, frame_settings = 0x4,
                         frame_ping = 0x6, frame_goaway = 0x7, frame_continuation = 0x9;
inline constexpr uint8_t flag_ack = 0x1, flag_end_stream = 0x1, flag_end_headers = 0x4;
// The size of a frame's header, before its payload.
inline constexpr size_t frame_header_bytes = 9;

class FrameReader {
 public:
  struct Header {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
  };
  // `preface`: bytes to skip before the first frame (a client's 24).
  explicit FrameReader(size_t preface) : preface_left_(preface) {}

  // Calls `on_frame(header)` for every header completed by the `n` bytes.
  // Returns how many bytes were read: all `n`, or those up to the end of
  // the first header for which `on_frame` returned false.
  template <class OnFrame>
  size_t feed(const uint8_t* bytes, size_t n, OnFrame&& on_frame);

  // No frame begun and not ended: the next byte starts a frame.
  bool at_boundary() const { return preface_left_ == 0 && head_have_ == 0 && payload_left_ == 0; }
  // Payload bytes of the current frame still to come.
  size_t payload_left() const { return payload_left_; }

 private:
  size_t preface_left_;
  uint8_t head_[frame_header_bytes] = {};
  size_t head_have_ = 0;
  size_t payload_left_ = 0;
};

template <class OnFrame>
size_t FrameReader::feed(const uint8_t* bytes, size_t n, OnFrame&& on_frame) {
  size_t read = 0;
  while (read < n) {
    const size_t left = n - read;
    size_t skip = 0;
    if (preface_left_ > 0) {
      skip = preface_left_ < left ? preface_left_ : left;
      preface_left_ -= skip;
    } else if (payload_left_ > 0) {
      skip = payload_left_ < left ? payload_left_ : left;
      payload_left_ -= skip;
    } else {
      skip = sizeof head_ - head_have_ < left ? sizeof head_ - head_have_ : left;
      for (size_t i = 0; i < skip; ++i) head_[head_have_ + i] = bytes[read + i];
      head_have_ += skip;
      if (head_have_ == sizeof head_) {
        head_have_ = 0;
        const Header h{uint32_t(head_[0]) << 16 | uint32_t(head_[1]) << 8 | head_[2], head_[3], head_[4],
                       (uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 | head_[8]) &
                           0x7fffffff};
        payload_left_ = h.length;
        if (!on_frame(h)) return read + skip;
      }
    }
    read += skip;
  }
  return read;
}

}  // namespace ostrane::transport
