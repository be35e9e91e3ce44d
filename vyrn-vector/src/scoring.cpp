#include "scoring.hpp"

#include <cstring>

namespace vyrn::vector::detail {
namespace {

// One lane per entry. The build forbids contraction into fused multiply-add, so
// `acc + x * q` is a multiply and an add, each rounded, exactly as in the scalar loop.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

inline Lanes load(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

inline Lanes broadcast(float x) noexcept { return Lanes{x, x, x, x, x, x, x, x}; }

}  // namespace

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void dot_blocks(const float* blocks, std::size_t count, std::size_t dim, const float* q,
                std::size_t n, float* out) noexcept {
  const std::size_t stride = dim * kLanes;
  std::size_t b = 0;
  // Four blocks at a time: four independent chains hide the latency of the adds.
  for (; b + 4 <= count; b += 4) {
    const float* p0 = blocks + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    Lanes a0{}, a1{}, a2{}, a3{};
    for (std::size_t d = 0; d < n; ++d) {
      const Lanes qd = broadcast(q[d]);
      const std::size_t o = d * kLanes;
      a0 = a0 + load(p0 + o) * qd;
      a1 = a1 + load(p1 + o) * qd;
      a2 = a2 + load(p2 + o) * qd;
      a3 = a3 + load(p3 + o) * qd;
    }
    store(out + b * kLanes, a0);
    store(out + (b + 1) * kLanes, a1);
    store(out + (b + 2) * kLanes, a2);
    store(out + (b + 3) * kLanes, a3);
  }
  for (; b < count; ++b) {
    const float* p = blocks + b * stride;
    Lanes a{};
    for (std::size_t d = 0; d < n; ++d) a = a + load(p + d * kLanes) * broadcast(q[d]);
    store(out + b * kLanes, a);
  }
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
