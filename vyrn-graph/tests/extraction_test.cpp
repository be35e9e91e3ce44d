/*
 * Tests for extract_entities, extract_relations and extract_deletions, each run against a FakeChat
 * that returns scripted replies. The tests check the parsed results, the errors raised for
 * unreadable replies, the system and user messages sent, and the debug event traced with each raw
 * reply. entities_from runs one synchronous extraction through run_sync and captures either the
 * entities or the thrown Error. Table-driven cases list the reply shapes that are accepted (json
 * or bare code fences, surrounding whitespace, positional arrays) and those that must fail as
 * GraphStore errors ending with the raw reply.
 */
#include <vyrn/graph/extraction.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>

#include "fake_chat.hpp"
#include "run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::graph {
namespace {

using test::FakeChat;
using testing::run_sync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Flattens each entity to "name:entity_type" so a whole result compares against a list of strings;
// for example name Alice with type Person becomes "Alice:Person".
std::vector<std::string> names(const std::vector<GraphEntity>& entities) {
  std::vector<std::string> out;
  for (const auto& e : entities) out.push_back(e.name + ":" + e.entity_type);
  return out;
}

// Runs entity extraction on one scripted reply; the error text when it fails.
struct Outcome {
  std::vector<GraphEntity> entities;
  std::optional<Error> error;
};
// The reply is the only scripted step, so the extraction may call the chat only once; a second
// call would meet FakeChat's std::logic_error, which this catch does not take because it catches
// only Error.
Outcome entities_from(std::string reply) {
  auto chat = std::make_shared<FakeChat>();
  chat->push(std::move(reply));
  try {
    // The text is fixed because these cases only look at how the reply is read; std::nullopt means
    // no prompt is given, which the prompt test shows sends ENTITY_EXTRACTION_PROMPT.
    return {run_sync(extract_entities(chat, "some text", std::nullopt)), std::nullopt};
  } catch (const Error& e) {
    return {{}, e};
  }
}

TEST(ExtractEntities, ReadsReplies) {
  struct Case {
    std::string reply;
    std::vector<std::string> entities;
  };
  // An empty object and a differently cased key ("Entities") both yield no entities rather than an
  // error, so the list key is optional and matched case-sensitively.
  const std::vector<Case> cases = {
      {"{\"entities\": [{\"entity\": \"Alice\", \"entity_type\": \"Person\"}]}", {"Alice:Person"}},
      {"```json\n{\"entities\": []}\n```", {}},
      {"  \n```\n{\"entities\": [{\"entity\": \"a\", \"entity_type\": \"b\"}]}\n```\n", {"a:b"}},
      {"{}", {}},
      {"{\"Entities\": [{\"entity\": \"Alice\", \"entity_type\": \"Person\"}]}", {}},
      // Keys beside the list and inside items are ignored.
      {"{\"note\": [1, {}], \"entities\": [{\"entity\": \"x\", \"entity_type\": \"y\", \"extra\": null}]}",
       {"x:y"}},
      // Positional forms: the record as a one-element array, items as field arrays.
      {"[[[\"Alice\", \"Person\"], {\"entity\": \"Bob\", \"entity_type\": \"Person\"}]]",
       {"Alice:Person", "Bob:Person"}},
      // Texts kept exactly, repeats kept.
      {"{\"entities\": [{\"entity\": \" Al \", \"entity_type\": \"P\"}, {\"entity\": \" Al \", \"entity_type\": \"P\"}]}",
       {" Al :P", " Al :P"}},
  };
  for (const Case& c : cases) {
    const Outcome out = entities_from(c.reply);
    // The streamed what() is evaluated only when the assertion fails, and that happens only when
    // error holds a value, so the dereference never touches an empty optional.
    ASSERT_FALSE(out.error) << c.reply << "\n" << out.error->what();
    EXPECT_EQ(names(out.entities), c.entities) << c.reply;
    // Every parsed entity must leave embedding and created_at unset and mentions at zero; the
    // reply can't fill them in.
    for (const auto& e : out.entities) {
      EXPECT_EQ(e.embedding, std::nullopt);
      EXPECT_EQ(e.created_at, std::nullopt);
      EXPECT_EQ(e.mentions, 0u);
    }
  }
}

TEST(ExtractEntities, UnreadableRepliesFailWithTheRawReply) {
  struct Case {
    std::string reply;
    std::string detail;  // part of the reader's description, when worth pinning
  };
  // Rejected cases: an upper-case JSON fence, text before or after the object, a missing
  // entity_type, a duplicate key at either level, a null list, a non-string name, positional items
  // with one or three fields, and an empty reply.
  const std::vector<Case> cases = {
      {"```JSON\n{\"entities\": []}\n```", ""},
      {"Here you go: {\"entities\": []}", ""},
      {"{\"entities\": []} and more", ""},
      {"{\"entities\": [{\"entity\": \"Alice\", \"entity_type\": \"Person\"}, {\"entity\": \"Bob\"}]}",
       "entity_type"},
      {"{\"entities\": [], \"entities\": []}", "duplicate field"},
      {"{\"entities\": [{\"entity\": \"a\", \"entity\": \"b\", \"entity_type\": \"c\"}]}",
       "duplicate field"},
      {"{\"entities\": null}", ""},
      {"{\"entities\": [{\"entity\": 5, \"entity_type\": \"c\"}]}", ""},
      {"[[[\"Alice\"]]]", ""},
      {"[[[\"Alice\", \"Person\", \"extra\"]]]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Outcome out = entities_from(c.reply);
    ASSERT_TRUE(out.error) << c.reply;
    EXPECT_EQ(out.error->kind(), ErrorKind::GraphStore) << c.reply;
    EXPECT_THAT(out.error->to_string(), StartsWith("Graph store error: JSON parse error: "));
    // The message must end with "\nRaw: " plus the reply exactly as received, so for the empty
    // reply it ends with "\nRaw: " alone.
    EXPECT_TRUE(out.error->message().ends_with("\nRaw: " + c.reply)) << out.error->message();
    // An empty detail means only the generic kind, prefix and raw-reply checks apply to that case.
    if (!c.detail.empty()) {
      EXPECT_THAT(out.error->message(), HasSubstr(c.detail)) << c.reply;
    }
  }
}

TEST(ExtractEntities, SendsPromptAndTextAndLogsTheRawReply) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);

  auto chat = std::make_shared<FakeChat>();
  // The leading space and trailing newline still parse, and the logged raw field must equal this
  // untrimmed string.
  const std::string reply = " {\"entities\": []}\n";
  chat->push(reply);
  chat->push(reply);
  chat->push(reply);
  // The three calls cover the prompt argument: std::nullopt sends the default prompt, "custom"
  // replaces it, and an empty string replaces it with an empty system message instead of falling
  // back.
  run_sync(extract_entities(chat, " I met Alice. ", std::nullopt));
  run_sync(extract_entities(chat, "t", std::string("custom")));
  run_sync(extract_entities(chat, "t", std::string()));

  const auto requests = chat->requests();
  ASSERT_EQ(requests.size(), 3u);
  // The user message carries the text untrimmed, spaces included, as the second of exactly two
  // messages.
  EXPECT_THAT(requests[0].messages,
              ElementsAre(llm::ChatMessage{"system", std::string(ENTITY_EXTRACTION_PROMPT), {}},
                          llm::ChatMessage{"user", " I met Alice. ", {}}));
  EXPECT_EQ(requests[0].format, llm::ResponseFormat::json_object());
  EXPECT_EQ(requests[1].messages[0].content, "custom");
  EXPECT_EQ(requests[2].messages[0].content, "");  // an empty prompt is still a prompt

  // One debug event per call, three in all, each with target vyrn_graph::extraction.
  const auto events = capture->events_with_message("entity extraction response");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, tracing::Level::Debug);
  EXPECT_EQ(events[0].target, "vyrn_graph::extraction");
  EXPECT_EQ(events[0].field("raw"), reply);
}

// An Error thrown by the chat must reach the caller with its Llm kind and message, not rewrapped
// as a GraphStore parse error.
TEST(ExtractEntities, ChatFailurePassesThroughUnchanged) {
  auto chat = std::make_shared<FakeChat>();
  chat->push_error(Error::llm("boom"));
  try {
    run_sync(extract_entities(chat, "t", std::nullopt));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Llm);
    EXPECT_EQ(e.message(), "boom");
  }
}

TEST(ExtractRelations, UserMessageListsEntityNamesInOrder) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  auto chat = std::make_shared<FakeChat>();
  // One reply mixes an object item and a three-element positional item; both become edges.
  chat->push(
      "{\"relations\": [{\"source\": \"USER\", \"relationship\": \"plays_with\", "
      "\"destination\": \"Carol\"}, [\"x\", \"y\", \"z\"]]}");
  chat->push("{\"relations\": []}");
  // The entities are otherwise default-constructed, because only their names reach the user
  // message.
  std::vector<GraphEntity> entities(4);
  entities[0].name = "USER";
  entities[1].name = "Alice";
  entities[2].name = "tennis";
  entities[3].name = "Saturday";
  const std::string text = "I love playing tennis with Alice every Saturday.";

  const auto edges = run_sync(extract_relations(chat, text, entities, std::nullopt));
  ASSERT_EQ(edges.size(), 2u);
  // Not checked against the entities: Carol is kept.
  EXPECT_EQ(edges[0], (GraphEdge{"USER", "plays_with", "Carol", std::nullopt, 0, true}));
  EXPECT_EQ(edges[1], (GraphEdge{"x", "y", "z", std::nullopt, 0, true}));

  // A one-entity list and a custom prompt: the second request checks that a single name gets no
  // separator.
  run_sync(extract_relations(chat, "t", {entities[1]}, std::string("mine")));
  const auto requests = chat->requests();
  EXPECT_EQ(requests[0].messages[0].content, RELATION_EXTRACTION_PROMPT);
  // Names are joined with ", " in vector order after "Entities: ", then a newline and "Text: "
  // with the text.
  EXPECT_EQ(requests[0].messages[1].content,
            "Entities: USER, Alice, tennis, Saturday\n"
            "Text: I love playing tennis with Alice every Saturday.");
  EXPECT_EQ(requests[0].format, llm::ResponseFormat::json_object());
  EXPECT_EQ(requests[1].messages[0].content, "mine");
  EXPECT_EQ(requests[1].messages[1].content, "Entities: Alice\nText: t");
  const auto events = capture->events_with_message("relation extraction response");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].field("raw"), "{\"relations\": []}");
}

// A relation item without destination fails as a GraphStore error that names the missing field.
TEST(ExtractRelations, MissingFieldFails) {
  auto chat = std::make_shared<FakeChat>();
  chat->push("{\"relations\": [{\"source\": \"a\", \"relationship\": \"b\"}]}");
  try {
    run_sync(extract_relations(chat, "t", {}, std::nullopt));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
    EXPECT_THAT(e.message(), HasSubstr("destination"));
  }
}

TEST(ExtractDeletions, SendsExistingLinesAndReadsDeletions) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped(capture);
  auto chat = std::make_shared<FakeChat>();
  // A ```json-fenced deletion reply is accepted just as an entity reply is.
  chat->push("```json\n{\"deletions\": [{\"source\": \"alice\", \"relationship\": \"lives_in\", "
             "\"destination\": \"Paris\"}]}\n```");
  chat->push("{\"deletions\": []}");
  // Existing relations arrive as one preformatted string of "a -- b -- c" lines, and this call
  // takes no prompt argument.
  const auto deletions = run_sync(extract_deletions(
      chat, "alice -- lives_in -- Paris\nalice -- likes -- tea", "Alice moved to Rome."));
  EXPECT_THAT(deletions, ElementsAre(RawRelation{"alice", "lives_in", "Paris"}));
  // An empty deletions list gives an empty vector, not an error.
  EXPECT_TRUE(run_sync(extract_deletions(chat, "x -- y -- z", "t")).empty());

  const auto requests = chat->requests();
  EXPECT_EQ(requests[0].messages[0].content, DELETION_PROMPT);
  // The user message puts the existing lines under "Here are the existing memories:" and the new
  // text under "New Information:", separated by one blank line.
  EXPECT_EQ(requests[0].messages[1].content,
            "Here are the existing memories:\nalice -- lives_in -- Paris\nalice -- likes -- tea"
            "\n\nNew Information:\nAlice moved to Rome.");
  EXPECT_EQ(requests[0].format, llm::ResponseFormat::json_object());
  const auto events = capture->events_with_message("deletion extraction response");
  // Both calls log their raw reply, in call order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "vyrn_graph::extraction");
  EXPECT_EQ(events[1].field("raw"), "{\"deletions\": []}");
}

}  // namespace
}  // namespace vyrn::graph
