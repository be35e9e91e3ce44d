#include <vyrn/core/uuid.hpp>

#include <vyrn/core/fork.hpp>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vyrn {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex(std::string_view hex, Uuid& out) noexcept {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool read_hyphenated(std::string_view s, Uuid& out) noexcept {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  char hex[32];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    hex[n++] = s[i];
  }
  return read_hex(std::string_view(hex, 32), out);
}

void fill_random(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = getrandom(data, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("vyrn: the operating system's random source failed\n", stderr);
      std::abort();
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
}

// The 74 bits after the timestamp are kept as one counter (12 bits of rand_a, then 62
// of rand_b). A new millisecond starts from random bits with the top bit clear, so the
// counter has room to grow; within a millisecond each id adds one.
struct Generator {
  std::mutex mutex;
  std::uint64_t last_ms = 0;
  std::uint64_t hi12 = 0;  // rand_a
  std::uint64_t lo62 = 0;  // rand_b

  void reseed() {
    std::uint8_t r[10];
    fill_random(r, sizeof r);
    hi12 = (static_cast<std::uint64_t>(r[0]) << 8 | r[1]) & 0x7FF;  // top bit clear
    lo62 = 0;
    for (int i = 2; i < 10; ++i) lo62 = lo62 << 8 | r[i];
    lo62 &= (std::uint64_t{1} << 62) - 1;
  }

  // A forked child would go on from the parent's counter, and so make the very ids the
  // parent makes next; the thread that held the mutex at the fork is the parent's. The
  // child starts from fresh random bits in the millisecond after the last one used, so
  // its ids still come after every id it inherited. What a thread of the parent was
  // changing at the fork is all replaced (last_ms is written at once, never in parts).
  static void after_fork_in_child(void* self) noexcept {
    auto& gen = *static_cast<Generator*>(self);
    renew_mutex_in_child(&gen.mutex);
    ++gen.last_ms;
    gen.reseed();
  }
};

Generator g_generator;
const ForkHandlers g_generator_at_fork(&g_generator, nullptr, nullptr,
                                       &Generator::after_fork_in_child);

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  Uuid id;
  bool ok = false;
  if (text.size() == 32) {
    ok = read_hex(text, id);
  } else if (text.size() == 36) {
    ok = read_hyphenated(text, id);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = read_hyphenated(text.substr(1, 36), id);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = read_hyphenated(text.substr(9), id);
  }
  if (!ok) return std::nullopt;
  return id;
}

bool Uuid::is_nil() const noexcept {
  for (const auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Uuid new_memory_id() {
  Generator& gen = g_generator;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (ms_signed < 0) {
    std::fputs("vyrn: the system clock reads before 1970\n", stderr);
    std::abort();
  }
  std::uint64_t ms = static_cast<std::uint64_t>(ms_signed) & 0xFFFFFFFFFFFFull;

  std::uint64_t hi12, lo62;
  {
    std::lock_guard lock(gen.mutex);
    if (ms > gen.last_ms) {
      gen.last_ms = ms;
      gen.reseed();
    } else {
      // Same millisecond, or the clock stepped back: continue from the last id.
      ms = gen.last_ms;
      if (++gen.lo62 >> 62) {
        gen.lo62 = 0;
        if (++gen.hi12 >> 12) {
          // The counter ran out inside this millisecond: borrow the next one.
          ++gen.last_ms;
          ms = gen.last_ms;
          gen.reseed();
        }
      }
    }
    hi12 = gen.hi12;
    lo62 = gen.lo62;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (hi12 >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(hi12);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (lo62 >> 56));
  for (int i = 9; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(lo62 >> (8 * (15 - i)));
  return id;
}

}  // namespace vyrn
