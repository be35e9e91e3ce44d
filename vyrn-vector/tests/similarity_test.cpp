#include <vyrn/vector/vector_index.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyrn::vector {
namespace {

float cos(std::vector<float> a, std::vector<float> b) { return cosine_similarity(a, b); }

TEST(CosineSimilarity, FollowsTheDefinition) {
  EXPECT_EQ(cos({1, 0}, {1, 0}), 1.0f);
  EXPECT_EQ(cos({1, 0}, {0, 1}), 0.0f);
  EXPECT_EQ(cos({1, 0}, {-2, 0}), -1.0f);
  // Dot over the first two elements, the third counted in the second norm.
  EXPECT_FLOAT_EQ(cos({1, 2}, {1, 2, 2}), 5.0f / (3.0f * std::sqrt(5.0f)));
  EXPECT_EQ(cos({}, {1, 2}), 0.0f);
  EXPECT_EQ(cos({}, {}), 0.0f);
  EXPECT_EQ(cos({0, 0}, {1, 1}), 0.0f);
  // A NaN in a norm is divided, not caught.
  EXPECT_TRUE(std::isnan(cos({std::numeric_limits<float>::quiet_NaN(), 1}, {1, 1})));
}

TEST(CosineSimilarity, SumsInIndexOrderInSinglePrecision) {
  // 1e8 + 1 - 1e8 is 0 in float arithmetic added left to right, 1 in any wider or
  // reordered sum.
  const std::vector<float> a{1e8f, 1.0f, -1e8f};
  const std::vector<float> b{1.0f, 1.0f, 1.0f};
  const float norm_a = std::sqrt(1e16f + 1.0f + 1e16f);
  EXPECT_EQ(cosine_similarity(a, b), 0.0f / (std::sqrt(3.0f) * norm_a));
}

}  // namespace
}  // namespace vyrn::vector
