// The vector index interface's shared pieces: the similarity and the factory.

#include <vyrn/vector/vector_index.hpp>

#include <cmath>

namespace vyrn::vector {

float cosine_similarity(std::span<const float> a, std::span<const float> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  float na = 0.0f;
  for (float x : a) na += x * x;
  float nb = 0.0f;
  for (float x : b) nb += x * x;
  const float d = std::sqrt(nb) * std::sqrt(na);
  if (d == 0.0f) return 0.0f;
  return dot / d;
}

}  // namespace vyrn::vector
