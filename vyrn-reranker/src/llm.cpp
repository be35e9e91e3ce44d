#include <vyrn/reranker/llm.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/llm/openai.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace vyrn::reranker {
namespace {

// Replaces every occurrence of `placeholder` in `text`, scanning only the original
// text: whatever is inserted is never looked at again.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of `text` when the whole of it is a number: optional sign, then digits with
// an optional fraction or a fraction alone, then an optional exponent; or one of the
// words inf, infinity, nan in any letter case. Nearest 32-bit float.
std::optional<float> read_number(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // Validate the decimal syntax and note where the mantissa's first non-zero digit
  // stands, to tell overflow from underflow when the value is out of range.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  std::int64_t magnitude = 0;  // decimal exponent of the leading non-zero digit, +1
  bool nonzero_seen = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0' && !nonzero_seen) nonzero_seen = true;
    if (nonzero_seen) ++magnitude;
    ++int_digits;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (!nonzero_seen) {
        if (body[i] == '0')
          --magnitude;
        else
          nonzero_seen = true;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    if (i == body.size() || !is_digit(body[i])) return std::nullopt;
    while (i < body.size() && is_digit(body[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  float value = 0.0f;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float rounds to infinity, too small to zero.
    value = nonzero_seen && magnitude + exponent > 0 ? std::numeric_limits<float>::infinity()
                                                     : 0.0f;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

void log_scoring_failure(const Uuid& doc_id, const Error& error) {
  VYRN_WARN("vyrn_reranker::llm", "LLM rerank scoring failed, using 0.5",
            {"doc_id", doc_id.to_string()}, {"error", error.to_string()});
}

}  // namespace

std::string build_rerank_prompt(std::string_view query, std::string_view document) {
  return replace_all(replace_all(RERANK_PROMPT, "{query}", query), "{document}", document);
}

float parse_rerank_score(std::string_view reply) {
  const std::string_view text = trim_white_space(reply);
  std::optional<float> value = read_number(text);
  if (!value) {
    // Pieces end at every character that is neither an ASCII digit nor '.'.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size() && !value; ++i) {
      if (i == text.size() || !(is_digit(text[i]) || text[i] == '.')) {
        value = read_number(text.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  const float score = value.value_or(0.5f);
  if (score < 0.0f) return 0.0f;
  if (score > 1.0f) return 1.0f;
  return score;
}

LlmReranker::LlmReranker(std::shared_ptr<llm::LlmClient> client) : client_(std::move(client)) {}

std::shared_ptr<LlmReranker> LlmReranker::create(std::string base_url, std::string api_key,
                                                 std::string model) {
  LlmConfig config;
  config.provider = "openai";
  config.base_url = std::move(base_url);
  config.api_key = std::move(api_key);
  config.model = std::move(model);
  config.temperature = 0.0f;
  config.max_tokens = 50;
  config.enable_vision = false;
  return std::make_shared<LlmReranker>(llm::OpenAiChatClient::create(std::move(config)));
}

boost::asio::awaitable<std::vector<RerankedItem>> LlmReranker::rerank(
    std::string query, std::vector<RerankCandidate> candidates, std::size_t top_k) {
  std::vector<RerankedItem> items;
  if (candidates.empty()) co_return items;
  items.reserve(candidates.size());
  for (RerankCandidate& candidate : candidates) {
    float score = 0.5f;
    std::optional<Error> failure;
    try {
      std::vector<llm::ChatMessage> messages;
      messages.push_back(llm::ChatMessage::user(build_rerank_prompt(query, candidate.text)));
      const std::string reply = co_await client_->chat(std::move(messages), std::nullopt);
      score = parse_rerank_score(reply);
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) log_scoring_failure(candidate.id, *failure);
    items.push_back(RerankedItem{std::move(candidate.text), std::move(candidate.payload),
                                 candidate.id, score, candidate.score});
  }
  sort_by_rerank_score(items);
  if (items.size() > top_k) items.resize(top_k);
  co_return items;
}

}  // namespace vyrn::reranker
