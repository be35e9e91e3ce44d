#pragma once
// Dot products for the in-memory index. Several entries are scored at once, but every
// entry's sum is its own accumulator, started at zero and added in index order with a
// separate multiply and add: the results are bit-identical to the plain loop of
// cosine_similarity.

#include <cstddef>

namespace vyrn::vector::detail {

// Entries per block of the interleaved layout: block b holds dim * kLanes floats,
// element d of lane l at [d * kLanes + l].
inline constexpr std::size_t kLanes = 8;

// out[b * kLanes + l] = sum over d < n of block b lane l element d times q[d], for the
// `count` blocks that start at `blocks` (each `dim` elements long, n <= dim).
void dot_blocks(const float* blocks, std::size_t count, std::size_t dim, const float* q,
                std::size_t n, float* out) noexcept;

// The same for `count` (< kLanes) row-major vectors of `dim` elements each.
void dot_rows(const float* rows, std::size_t count, std::size_t dim, const float* q,
              std::size_t n, float* out) noexcept;

// Sum of squares over the whole vector, in index order.
float sum_of_squares(const float* v, std::size_t n) noexcept;

}  // namespace vyrn::vector::detail
