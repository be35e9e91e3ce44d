#pragma once
// The remote vector index: every entry is one vector of an Upstash Vector index, reached
// over its REST API (one POST per request, the token as bearer authorization), and the
// translation of the metadata filter language into the service's filter text.

#include <vyrn/vector/vector_index.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn::vector {

class UpstashIndex final : public VectorIndex {
 public:
  // Keeps the URL without its trailing "/"s, the token and the namespace (may be empty),
  // and creates an HTTP client of its own. Sends nothing and never fails.
  UpstashIndex(std::string url, std::string token, std::string ns);
  ~UpstashIndex() override;
  UpstashIndex(const UpstashIndex&) = delete;
  UpstashIndex& operator=(const UpstashIndex&) = delete;

  static std::shared_ptr<UpstashIndex> create(std::string url, std::string token,
                                              std::string ns);

  awaitable<void> insert(Uuid id, std::span<const float> vector,
                         nlohmann::json payload) override;
  // The filter goes to the service as filter text; hits keep the service's order.
  awaitable<std::vector<VectorSearchHit>> search(
      std::span<const float> query, std::size_t limit,
      const std::optional<MemoryFilter>& filter) override;
  awaitable<void> remove(Uuid id) override;
  // One "update" request that sets what is given (the payload whole); the service applies
  // it atomically and changes nothing for an id it does not hold (`Error::NotFound`).
  awaitable<void> update(Uuid id, std::optional<std::span<const float>> vector,
                         std::optional<nlohmann::json> payload) override;
  awaitable<std::optional<VectorEntry>> get(Uuid id) override;
  // Pages of 100 through "range"; the filter is evaluated here, not by the service.
  awaitable<std::vector<ListedEntry>> list(const std::optional<MemoryFilter>& filter,
                                           std::optional<std::size_t> limit) override;
  awaitable<void> reset() override;
  using VectorIndex::set_payload_keys;
  // `keys_of` runs on `seen`; the keys go to the service as one "update" request that
  // patches the metadata, which the service applies atomically and which changes nothing
  // for an id it does not hold.
  awaitable<void> set_payload_keys(Uuid id, const nlohmann::json& seen,
                                   PayloadKeys keys_of) override;

  // The base URL as kept (without trailing "/"), and the namespace.
  const std::string& url() const noexcept;
  const std::string& ns() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- filter text in the service's syntax ----
// Each part of a filter yields a clause or nothing; a part that yields nothing does not
// constrain the remote search. A field key that is not a plain field name (below) is
// refused with Error::vector_store naming it, wherever it stands in the filter.

// A JSON value as a literal: a string between single quotes, or double quotes when it
// holds a single quote (the syntax has no escape; a string holding both kinds is refused
// with Error::vector_store naming `field`); true/false; a number as the JSON writer writes
// it; null, arrays and objects as compact JSON.
std::string upstash_literal(const nlohmann::json& value, std::string_view field);

// True when `key` can stand after "metadata." as a field name: a letter or "_" first,
// then letters, digits, "_", "-" and ".".
bool upstash_plain_field(std::string_view key);

// The clause of one entry of a filter object ("AND", "OR", "NOT" or a field).
std::optional<std::string> upstash_filter_clause(std::string_view key,
                                                 const nlohmann::json& value);
// The clause of one sub-filter of an "AND" or "OR" group.
std::optional<std::string> upstash_filter_object(const nlohmann::json& value);
// The clause of one sub-filter of a "NOT" list: "NOT (...)".
std::optional<std::string> upstash_not_clause(const nlohmann::json& value);
// The clause of one operator of an operator object on `field` ("metadata.k").
std::optional<std::string> upstash_operator_clause(std::string_view field,
                                                   std::string_view op,
                                                   const nlohmann::json& argument);
// The whole filter text of a search: the scope clauses (user_id, agent_id, run_id), then
// the metadata filter's entries in ascending key order, joined by " AND "; nothing when
// no clause results. A metadata filter nested more than kMaxFilterDepth levels deep, a
// string value that no literal can hold and a key that no field name can be are refused
// with Error::vector_store.
std::optional<std::string> upstash_filter_text(const MemoryFilter& filter);

}  // namespace vyrn::vector
