#pragma once
// Bolt messages on the wire: each message is one PackStream structure, cut into chunks of
// at most 65,535 bytes, each chunk led by its size as two big-endian bytes, the message
// ended by a chunk of size zero. A zero-size chunk between messages is a NOOP.

#include "bolt/packstream.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn::graph::bolt {

namespace tag {
// Requests.
inline constexpr std::uint8_t hello = 0x01;
inline constexpr std::uint8_t goodbye = 0x02;
inline constexpr std::uint8_t reset = 0x0F;
inline constexpr std::uint8_t run = 0x10;
inline constexpr std::uint8_t pull = 0x3F;
inline constexpr std::uint8_t logon = 0x6A;
// Responses.
inline constexpr std::uint8_t success = 0x70;
inline constexpr std::uint8_t record = 0x71;
inline constexpr std::uint8_t ignored = 0x7E;
inline constexpr std::uint8_t failure = 0x7F;
}  // namespace tag

inline constexpr std::size_t kMaxChunkSize = 0xFFFF;
// A message larger than this from the server is refused rather than buffered.
inline constexpr std::size_t kMaxMessageSize = 256u << 20;

// Appends `message` (a packed structure) to `out` in chunks, with its end marker.
void append_chunked(std::string& out, std::string_view message);

// Appends the request `tag` with `fields`, packed and chunked.
void append_message(std::string& out, std::uint8_t tag, std::vector<Value> fields);

// Collects received bytes and hands out whole messages, NOOP chunks skipped.
class Dechunker {
 public:
  void feed(std::string_view bytes);
  // The next complete message (the packed structure without chunk headers), if any.
  // Throws PackStreamError for a message over kMaxMessageSize.
  std::optional<std::string> next();
  // Nothing received that `next` has not handed out.
  bool empty() const noexcept { return pos_ == buffer_.size() && message_.empty(); }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string message_;
};

// A response read from a message: its tag and fields. Throws PackStreamError when the
// bytes are not one structure.
Structure read_message(std::string_view message);

}  // namespace vyrn::graph::bolt
