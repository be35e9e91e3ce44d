#include <vyrn/vector/flat_index.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>

#include <gtest/gtest.h>

namespace vyrn::vector {
namespace {

VectorConfig with_provider(std::string provider) {
  VectorConfig config = VectorConfig::defaults();
  config.provider = std::move(provider);
  return config;
}

std::string config_error(const VectorConfig& config) {
  try {
    create_vector_index(config);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Config);
    return e.to_string();
  }
  return "no error";
}

TEST(CreateVectorIndex, FlatForTheDefaultAndTheEmptyProvider) {
  for (const VectorConfig& config : {VectorConfig::defaults(), with_provider("flat"),
                                     with_provider("")}) {
    auto captured = std::make_shared<tracing::CapturingSubscriber>();
    tracing::ScopedSubscriber listening(captured);
    auto index = create_vector_index(config);
    EXPECT_NE(dynamic_cast<FlatIndex*>(index.get()), nullptr) << config.provider;
    const auto events = captured->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tracing::Level::Info);
    EXPECT_EQ(events[0].target, "vyrn_vector");
    EXPECT_EQ(events[0].message, "using in-memory FlatIndex");
    EXPECT_TRUE(events[0].fields.empty());
  }
}

TEST(CreateVectorIndex, RefusesUnknownProvidersAndIncompleteUpstash) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber listening(captured);
  EXPECT_EQ(config_error(with_provider("Flat")),
            "Configuration error: unknown vector store provider: Flat");
  EXPECT_EQ(config_error(with_provider("FLAT")),
            "Configuration error: unknown vector store provider: FLAT");
  VectorConfig upstash = with_provider("upstash");
  EXPECT_EQ(config_error(upstash), "Configuration error: upstash_url is required");
  upstash.upstash_url = "https://example.invalid";
  EXPECT_EQ(config_error(upstash), "Configuration error: upstash_token is required");
  EXPECT_TRUE(captured->events().empty());
}

}  // namespace
}  // namespace vyrn::vector
