#include <vyrn/graph/prompts.hpp>

#include <gtest/gtest.h>

namespace vyrn::graph {
namespace {

TEST(Prompts, SizesAndShape) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
  };
  for (const Case& c : {Case{ENTITY_EXTRACTION_PROMPT, 1158}, Case{RELATION_EXTRACTION_PROMPT, 1103},
                        Case{DELETION_PROMPT, 1394}}) {
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_NE(c.text.back(), '\n');
    EXPECT_EQ(c.text.find('\r'), std::string_view::npos);
    for (char ch : c.text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  }
  EXPECT_TRUE(DELETION_PROMPT.ends_with("Return ONLY the JSON. No explanation."));
  EXPECT_NE(DELETION_PROMPT.find("\n   - Contradictory: "), std::string_view::npos);
  EXPECT_NE(DELETION_PROMPT.find("\n   For example: existing \"alice -- loves_to_eat -- pizza\""),
            std::string_view::npos);
}

}  // namespace
}  // namespace vyrn::graph
