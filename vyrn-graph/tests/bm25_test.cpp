#include <vyrn/graph/bm25.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vyrn::graph {
namespace {

using ::testing::ElementsAre;

RelationRecord rel(std::string s, std::string r, std::string d,
                   std::optional<float> score = std::nullopt) {
  RelationRecord rec;
  rec.source = std::move(s);
  rec.relationship = std::move(r);
  rec.destination = std::move(d);
  rec.score = score;
  return rec;
}

std::vector<std::string> sources(const std::vector<RelationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.source);
  return out;
}

TEST(Bm25Tokenize, SplitsLowerCasedTextAtEveryNonAlphanumeric) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Alice knows Bob", {"alice", "knows", "bob"}},
      {"works_at", {"works", "at"}},
      {"works-at it's x9", {"works", "at", "it", "s", "x9"}},
      {"  ,;!  ", {}},
      {"", {}},
      {"Café STRASSE", {"café", "strasse"}},
      {"Straße x\xC2\xB2y", {"straße", "x\xC2\xB2y"}},   // superscript two is No
      {"\xE5\x8C\x97\xE4\xBA\xAC and \xE2\x85\xA2", {"\xE5\x8C\x97\xE4\xBA\xAC", "and", "\xE2\x85\xB2"}},  // ideographs; Ⅲ (Nl) lower-cases to ⅲ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},  // final sigma
      {"\xC4\xB0x", {"i", "x"}},  // İ lower-cases to i + U+0307, which is no letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bm25_tokenize(c.text), c.tokens) << c.text;
  }
}

TEST(Bm25Rerank, GoldenScoreForTwoDocuments) {
  const std::vector<RelationRecord> relations = {rel("carol", "likes", "tea"),
                                                 rel("alice", "knows", "bob")};
  const auto ranked = bm25_rerank(relations, "Alice knows", 10);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].source, "alice");
  EXPECT_EQ(*ranked[0].score, static_cast<float>(2.0 * std::log(2.0)));
  EXPECT_NEAR(*ranked[0].score, 1.3862944f, 1e-6);
  EXPECT_EQ(ranked[1].source, "carol");
  EXPECT_EQ(*ranked[1].score, 0.0f);
}

TEST(Bm25Rerank, OneDocumentHoldingEveryToken) {
  const auto ranked = bm25_rerank({rel("alice", "knows", "bob")}, "alice bob", 5);
  ASSERT_EQ(ranked.size(), 1u);
  const double per_token = std::log(0.5 / 1.5 + 1.0);  // ln(4/3)
  EXPECT_EQ(*ranked[0].score, static_cast<float>(per_token + per_token));
  EXPECT_NEAR(*ranked[0].score, 2 * 0.2876821, 1e-6);
}

TEST(Bm25Rerank, RepeatedQueryWordDoublesAndCaseDoesNotMatter) {
  const std::vector<RelationRecord> relations = {rel("alice", "knows", "bob"),
                                                 rel("bob", "likes", "tea and tea")};
  const auto once = bm25_rerank(relations, "bob", 5);
  const auto twice = bm25_rerank(relations, "BOB bob", 5);
  ASSERT_EQ(once.size(), 2u);
  ASSERT_EQ(twice.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(once[i].source, twice[i].source);
    EXPECT_FLOAT_EQ(*twice[i].score, 2 * *once[i].score);
  }
  // The shorter document ranks first for the same term frequency.
  EXPECT_THAT(sources(once), ElementsAre("alice", "bob"));
}

TEST(Bm25Rerank, EqualScoresKeepInputOrderAndTruncate) {
  const std::vector<RelationRecord> relations = {
      rel("x", "r", "a"), rel("y", "r", "b"), rel("z", "r", "c"), rel("w", "r", "tea")};
  EXPECT_THAT(sources(bm25_rerank(relations, "tea", 10)), ElementsAre("w", "x", "y", "z"));
  EXPECT_THAT(sources(bm25_rerank(relations, "tea", 2)), ElementsAre("w", "x"));
  EXPECT_TRUE(bm25_rerank(relations, "tea", 0).empty());
}

TEST(Bm25Rerank, HyphenatedQueryMatchesUnderscoredRelationship) {
  const std::vector<RelationRecord> relations = {rel("a", "likes", "b"),
                                                 rel("c", "works_at", "d")};
  const auto ranked = bm25_rerank(relations, "works-at", 5);
  EXPECT_EQ(ranked[0].source, "c");
  EXPECT_GT(*ranked[0].score, 0.0f);
  EXPECT_EQ(*ranked[1].score, 0.0f);
}

TEST(Bm25Rerank, QueryWithoutTokensReturnsFirstNUntouched) {
  const std::vector<RelationRecord> relations = {rel("a", "r", "b", 0.7f),
                                                 rel("c", "r", "d"), rel("e", "r", "f", 0.9f)};
  for (const char* query : {"", "   ", "?!-_"}) {
    const auto kept = bm25_rerank(relations, query, 2);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], relations[0]);
    EXPECT_EQ(kept[1], relations[1]);
  }
  EXPECT_TRUE(bm25_rerank({}, "alice", 5).empty());
}

TEST(Bm25Rerank, CopiesEveryOtherField) {
  RelationRecord in = rel("alice", "knows", "bob", 0.5f);
  in.created_at = "2024-01-01T00:00:00Z";
  in.last_accessed_at = "2024-02-01T00:00:00Z";
  in.mentions = 3;
  const auto out = bm25_rerank({in}, "alice", 1);
  ASSERT_EQ(out.size(), 1u);
  RelationRecord expected = in;
  expected.score = out[0].score;
  EXPECT_EQ(out[0], expected);
  EXPECT_NE(*out[0].score, 0.5f);
}

TEST(Bm25Rerank, EmptyDocumentsScoreZeroOrNaN) {
  // An empty document scores 0 while another has tokens.
  const auto mixed = bm25_rerank({rel("--", "_", "!"), rel("alice", "knows", "bob")}, "alice", 5);
  EXPECT_EQ(mixed[0].source, "alice");
  EXPECT_EQ(*mixed[1].score, 0.0f);
  // With no token in any document avgdl is 0: every score is NaN, input order stays.
  const auto all_empty = bm25_rerank({rel("-", "-", "-"), rel("+", "+", "+")}, "alice", 5);
  ASSERT_EQ(all_empty.size(), 2u);
  EXPECT_EQ(all_empty[0].source, "-");
  EXPECT_TRUE(std::isnan(*all_empty[0].score));
  EXPECT_TRUE(std::isnan(*all_empty[1].score));
}

}  // namespace
}  // namespace vyrn::graph
