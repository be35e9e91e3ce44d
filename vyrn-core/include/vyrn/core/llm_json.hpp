#pragma once
// Reading the chat model's JSON replies: the code-fence cleaning and the reply records.

#include <vyrn/core/error.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyrn {

// One extracted fact: a bare text (no category) or an object with "text" and an
// optional "category".
struct FactEntry {
  struct Structured {
    std::string text;
    std::optional<std::string> category;
    friend bool operator==(const Structured&, const Structured&) = default;
  };
  std::variant<std::string, Structured> value;

  const std::string& text() const noexcept;
  // The category of the structured form; nothing for a plain fact.
  const std::optional<std::string>& category() const noexcept;

  friend bool operator==(const FactEntry&, const FactEntry&) = default;
};

struct FactExtractionOutput {
  std::vector<FactEntry> facts;
  friend bool operator==(const FactExtractionOutput&, const FactExtractionOutput&) = default;
};

struct RawEntity {
  std::string entity;
  std::string entity_type;
  friend bool operator==(const RawEntity&, const RawEntity&) = default;
};

struct EntityExtractionOutput {
  std::vector<RawEntity> entities;
  friend bool operator==(const EntityExtractionOutput&, const EntityExtractionOutput&) = default;
};

// A relation triple.
struct RawRelation {
  std::string source;
  std::string relationship;
  std::string destination;
  friend bool operator==(const RawRelation&, const RawRelation&) = default;
};

struct RelationExtractionOutput {
  std::vector<RawRelation> relations;
  friend bool operator==(const RelationExtractionOutput&,
                         const RelationExtractionOutput&) = default;
};

struct DeletionOutput {
  std::vector<RawRelation> deletions;
  friend bool operator==(const DeletionOutput&, const DeletionOutput&) = default;
};

struct ClassificationOutput {
  std::optional<std::string> task_type;
  friend bool operator==(const ClassificationOutput&, const ClassificationOutput&) = default;
};

// Trims Unicode white space, then removes a wrapping code fence: leading "```json"
// openers (every repetition) with trailing "```" marks, or leading bare "```" marks
// with trailing ones; then trims again. A closing fence alone stays. Returns a view
// into `reply`.
std::string_view strip_code_fence(std::string_view reply) noexcept;

// Reads a chat-model reply into a reply record: strip_code_fence, then exactly one
// strict JSON value of the record's shape. On failure throws Error of `kind` whose
// message is "JSON parse error: {reason at line L column C}\nRaw: {reply as given}".
// Defined for FactExtractionOutput, EntityExtractionOutput, RelationExtractionOutput,
// DeletionOutput and ClassificationOutput.
template <class Reply>
Reply parse_llm_json(std::string_view reply, ErrorKind kind);

}  // namespace vyrn
