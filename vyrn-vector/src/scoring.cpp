#include "scoring.hpp"

#include <atomic>
#include <cstring>

namespace vyrn::vector::detail {
namespace {

// One lane per entry. The build forbids contraction into fused multiply-add, so
// `acc + x * q` is a multiply and an add, each rounded, exactly as in the scalar loop.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

[[gnu::always_inline]] inline Lanes load(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Lanes broadcast(float x) noexcept {
  return Lanes{x, x, x, x, x, x, x, x};
}

// `Together` blocks at a time: that many independent chains hide the latency of the
// adds, and that many streams keep enough reads in flight.
template <std::size_t Together>
[[gnu::always_inline]] inline void dot_blocks_by(const float* blocks, std::size_t count,
                                                 std::size_t dim, const float* q, std::size_t n,
                                                 float* out) noexcept {
  const std::size_t stride = dim * kLanes;
  std::size_t b = 0;
  for (; b + Together <= count; b += Together) {
    const float* p = blocks + b * stride;
    Lanes acc[Together] = {};
    for (std::size_t d = 0; d < n; ++d) {
      const Lanes qd = broadcast(q[d]);
      const float* r = p + d * kLanes;
#pragma GCC unroll 16
      for (std::size_t t = 0; t < Together; ++t) acc[t] = acc[t] + load(r + t * stride) * qd;
    }
    std::memcpy(out + b * kLanes, acc, sizeof acc);
  }
  for (; b < count; ++b) {
    const float* p = blocks + b * stride;
    Lanes acc{};
    for (std::size_t d = 0; d < n; ++d) acc = acc + load(p + d * kLanes) * broadcast(q[d]);
    std::memcpy(out + b * kLanes, &acc, sizeof acc);
  }
}

#if defined(__x86_64__)
// Four blocks at a time measured best on large scans (more streams read slower, fewer
// chains leave the adds' latency exposed).
__attribute__((target("avx512f,avx512vl"))) void dot_blocks_avx512(
    const float* blocks, std::size_t count, std::size_t dim, const float* q, std::size_t n,
    float* out) noexcept {
  dot_blocks_by<4>(blocks, count, dim, q, n, out);
}

__attribute__((target("avx2"))) void dot_blocks_avx2(const float* blocks, std::size_t count,
                                                     std::size_t dim, const float* q,
                                                     std::size_t n, float* out) noexcept {
  dot_blocks_by<4>(blocks, count, dim, q, n, out);
}
#endif

void dot_blocks_baseline(const float* blocks, std::size_t count, std::size_t dim,
                         const float* q, std::size_t n, float* out) noexcept {
  dot_blocks_by<4>(blocks, count, dim, q, n, out);
}

using DotBlocks = void (*)(const float*, std::size_t, std::size_t, const float*, std::size_t,
                           float*) noexcept;

DotBlocks pick_dot_blocks() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return dot_blocks_avx512;
  }
  if (__builtin_cpu_supports("avx2")) return dot_blocks_avx2;
#endif
  return dot_blocks_baseline;
}

}  // namespace

void dot_blocks(const float* blocks, std::size_t count, std::size_t dim, const float* q,
                std::size_t n, float* out) noexcept {
  // Chosen on first use without a lock (a function's static would hold one while it
  // chooses, for a forked child to find held): threads that race make the same choice.
  static std::atomic<DotBlocks> chosen{nullptr};
  DotBlocks f = chosen.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = pick_dot_blocks();
    chosen.store(f, std::memory_order_relaxed);
  }
  f(blocks, count, dim, q, n, out);
}

void dot_rows(const float* rows, std::size_t count, std::size_t dim, const float* q,
              std::size_t n, float* out) noexcept {
  float acc[kLanes] = {};
  for (std::size_t d = 0; d < n; ++d) {
    const float qd = q[d];
    for (std::size_t r = 0; r < count; ++r) acc[r] = acc[r] + rows[r * dim + d] * qd;
  }
  for (std::size_t r = 0; r < count; ++r) out[r] = acc[r];
}

float sum_of_squares(const float* v, std::size_t n) noexcept {
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
  return s;
}

}  // namespace vyrn::vector::detail
