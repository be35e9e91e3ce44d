// libFuzzer target for the JSON reader, the writer's string escaping, and the record
// readers built on them (configuration, chat-model replies).
//
// Properties checked on every input:
// - nothing crashes or trips the sanitizers, and every failure is a JsonError;
// - on inputs nested less deeply than the reader's limit, the reader accepts exactly what
//   nlohmann::json::accept accepts, and reads the same value as nlohmann::json::parse
//   (inputs with a leading byte-order mark, which nlohmann skips, or with a NUL byte,
//   where nlohmann's lexer stops as at the end of the text, are left out);
// - what the writer writes reads back to the same value;
// - any bytes escaped by the writer form a valid JSON string.

#include <vyrn/core/config.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/llm_json.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Deepest container nesting of the text, strings ignored (approximate on malformed text).
std::size_t max_depth(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "property violated: %s\ninput (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool ours = false;
  nlohmann::json value;
  try {
    value = vyrn::parse_json_value(text);
    ours = true;
  } catch (const vyrn::JsonError& e) {
    if (e.line() == 0) fail("line numbers start at 1", text);
  }

  const bool has_bom = text.substr(0, 3) == "\xEF\xBB\xBF";
  const bool has_nul = text.find('\0') != std::string_view::npos;
  if (!has_bom && !has_nul && max_depth(text) < vyrn::JsonReader::kDepthLimit) {
    const bool theirs = nlohmann::json::accept(text);
    if (ours != theirs) fail(ours ? "accepted what nlohmann refuses" : "refused what nlohmann accepts", text);
    if (ours && value != nlohmann::json::parse(text)) fail("value differs from nlohmann's", text);
  }

  if (ours) {
    const std::string written = vyrn::write_json(value);
    nlohmann::json back;
    try {
      back = vyrn::parse_json_value(written);
    } catch (const vyrn::JsonError&) {
      fail("written text does not read back", written);
    }
    if (back != value) fail("written value reads back different", written);
    try {
      vyrn::parse_json_value(vyrn::write_json_pretty(value));
    } catch (const vyrn::JsonError&) {
      fail("pretty text does not read back", text);
    }
  }

  // Escaping arbitrary bytes always yields a readable JSON string.
  std::string escaped;
  vyrn::append_json_string(escaped, text);
  try {
    if (!vyrn::parse_json_value(escaped).is_string()) fail("escaped bytes are not a string", text);
  } catch (const vyrn::JsonError&) {
    fail("escaped bytes do not read back", text);
  }

  // Record readers on the same bytes: only their own errors may come out.
  try {
    vyrn::MemoryEngineConfig::from_json(text);
  } catch (const vyrn::JsonError&) {
  }
  try {
    vyrn::parse_llm_json<vyrn::FactExtractionOutput>(text, vyrn::ErrorKind::Serialization);
  } catch (const vyrn::Error& e) {
    if (e.kind() != vyrn::ErrorKind::Serialization) fail("wrong error kind", text);
  }
  try {
    vyrn::parse_llm_json<vyrn::EntityExtractionOutput>(text, vyrn::ErrorKind::GraphStore);
  } catch (const vyrn::Error&) {
  }
  try {
    vyrn::JsonReader r(text);
    r.read_f32_array();
    r.finish();
  } catch (const vyrn::JsonError&) {
  }
  return 0;
}
