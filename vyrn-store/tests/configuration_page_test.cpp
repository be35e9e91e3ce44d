// docs/configuration.md against the configuration readers: the page lists exactly the keys
// each reader knows, in field order (the positional form depends on it), and every example
// configuration on it reads, passes validation and builds an engine.
//
// The page's layout that this test relies on: a heading "### Top level" or "### `name`"
// opens the table of that record (name as in config_record_keys()); each table row that
// starts with "| `key` |" names one key; every ```json block directly follows a line
// "<!-- example: engine -->" or "<!-- example: telemetry -->".

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/store/engine.hpp>

#include "runtime_errors.hpp"
#include "scratch_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vyrn::store {
namespace {

using ::testing::StartsWith;

struct Example {
  std::string kind;  // "engine" or "telemetry"
  std::string text;
  std::size_t line;  // of the opening fence
};

struct Page {
  std::map<std::string, std::vector<std::string>> keys;  // record name -> keys in row order
  std::vector<Example> examples;
  std::vector<std::string> problems;  // layout faults found while reading
};

Page read_page() {
  const std::string path = std::string(VYRN_SOURCE_DIR) + "/docs/configuration.md";
  std::ifstream in(path);
  Page page;
  if (!in) {
    page.problems.push_back("cannot open " + path);
    return page;
  }
  // The record whose table is open, when one is.
  bool in_record = false;
  std::string record;
  std::string previous;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("#")) {
      in_record = true;
      if (line == "### Top level") {
        record.clear();
      } else if (line.starts_with("### `") && line.ends_with("`") && line.size() > 6) {
        record = line.substr(5, line.size() - 6);
      } else {
        in_record = false;
      }
      if (in_record) page.keys[record];  // a heading with an empty table still counts
    } else if (in_record && line.starts_with("| `")) {
      const auto end = line.find('`', 3);
      page.keys[record].push_back(line.substr(3, end - 3));
    } else if (line.starts_with("```json")) {
      const std::size_t fence = number;
      std::string kind;
      if (previous == "<!-- example: engine -->") kind = "engine";
      if (previous == "<!-- example: telemetry -->") kind = "telemetry";
      if (kind.empty()) {
        page.problems.push_back("line " + std::to_string(fence) +
                                ": a json block without an example marker");
      }
      std::string text;
      while (std::getline(in, line) && !line.starts_with("```")) {
        ++number;
        text += line + "\n";
      }
      ++number;
      page.examples.push_back({kind, text, fence});
    }
    previous = line;
  }
  return page;
}

std::map<std::string, std::vector<std::string>> reader_keys() {
  std::map<std::string, std::vector<std::string>> out;
  for (const ConfigRecordKeys& record : config_record_keys()) {
    auto& keys = out[std::string(record.section)];
    for (std::string_view key : record.keys) keys.emplace_back(key);
  }
  return out;
}

// Every key of an example's objects must be one the reader knows: it ignores any other
// key without a word, so a misspelt key on the page would pass every other check.
void check_keys(const nlohmann::json& value, const std::string& record,
                const std::map<std::string, std::vector<std::string>>& known,
                const std::string& where, std::vector<std::string>& unknown) {
  if (!value.is_object()) return;  // the positional form names no keys
  const auto& keys = known.at(record);
  for (const auto& [key, inner] : value.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      unknown.push_back(where + key);
      continue;
    }
    std::optional<std::string> inner_record;
    if (record.empty() && known.contains(key)) inner_record = key;
    if (record == "graph" && key == "llm") inner_record = "llm";
    if (inner_record) check_keys(inner, *inner_record, known, where + key + ".", unknown);
  }
}

TEST(ConfigurationPage, ListsExactlyTheKeysOfEveryReaderInFieldOrder) {
  const Page page = read_page();
  EXPECT_THAT(page.problems, ::testing::IsEmpty());
  const auto known = reader_keys();
  for (const auto& [record, keys] : known) {
    const auto found = page.keys.find(record);
    if (found == page.keys.end()) {
      ADD_FAILURE() << "no table for the record \"" << record << "\"";
      continue;
    }
    EXPECT_EQ(found->second, keys) << "the table of \"" << record << "\"";
  }
  for (const auto& [record, keys] : page.keys) {
    EXPECT_TRUE(known.contains(record)) << "a table for \"" << record
                                        << "\", which no reader has";
  }
}

TEST(ConfigurationPage, ExamplesNameOnlyKnownKeys) {
  const Page page = read_page();
  const auto known = reader_keys();
  std::size_t engines = 0;
  std::size_t telemetry = 0;
  for (const Example& example : page.examples) {
    (example.kind == "telemetry" ? telemetry : engines) += 1;
    std::vector<std::string> unknown;
    const auto value = nlohmann::json::parse(example.text);
    check_keys(value, example.kind == "telemetry" ? "telemetry" : "", known, "", unknown);
    EXPECT_THAT(unknown, ::testing::IsEmpty()) << "the example at line " << example.line;
  }
  // The three complete configurations and the form examples.
  EXPECT_GE(engines, 3u);
  EXPECT_GE(telemetry, 1u);
}

// A loopback port where nothing listens: a connection there is refused at once.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  return port;
}

// The example with this test's history file, and its Neo4j server (if any) moved to a
// closed local port. Returns the address the engine will then fail to reach.
std::optional<std::string> localise(nlohmann::json& config, const std::string& db_path) {
  if (config.contains("history")) {
    auto& history = config["history"];
    if (history.is_object()) history["db_path"] = db_path;
    if (history.is_array() && !history.empty()) history[0] = db_path;
  } else {
    config["history"] = {{"db_path", db_path}};
  }
  if (!config.contains("graph") || !config["graph"].is_object()) return std::nullopt;
  auto& graph = config["graph"];
  if (!graph.contains("neo4j_url") || !graph["neo4j_url"].is_string()) return std::nullopt;
  const std::string url = graph["neo4j_url"];
  const std::string address = "127.0.0.1:" + std::to_string(closed_port());
  graph["neo4j_url"] = url.substr(0, url.find("://") + 3) + address;
  return address;
}

TEST(ConfigurationPage, EngineExamplesReadValidateAndBuild) {
  const Page page = read_page();
  Runtime rt(2);
  testing::ScratchDir dir;
  for (const Example& example : page.examples) {
    SCOPED_TRACE("the example at line " + std::to_string(example.line));
    if (example.kind == "telemetry") {
      EXPECT_NO_THROW(TelemetryConfig::from_json(example.text));
      continue;
    }
    // The page's own text must read as it stands.
    MemoryEngineConfig as_written;
    try {
      as_written = MemoryEngineConfig::from_json(example.text);
    } catch (const JsonError& e) {
      ADD_FAILURE() << "Invalid config: " << e.message();
      continue;
    }
    EXPECT_THAT(validate_config(as_written), ::testing::IsEmpty());

    // Built: every service factory accepts it. Nothing is sent to the model services or
    // Upstash while an engine is built; a Neo4j graph is the one step that connects, so
    // reaching its connection attempt is the success that can be had here.
    auto config = nlohmann::json::parse(example.text);
    const std::string db_path = dir.file("history-" + std::to_string(example.line) + ".db");
    const std::optional<std::string> neo4j = localise(config, db_path);
    auto build = MemoryEngine::create(MemoryEngineConfig::from_json(config.dump()));
    if (!neo4j) {
      const std::optional<Error> failure = testing::error_from(rt, std::move(build));
      EXPECT_FALSE(failure) << failure->to_string();
      continue;
    }
    const Error failure = testing::expect_error(rt, std::move(build));
    EXPECT_EQ(failure.kind(), ErrorKind::GraphStore) << failure.to_string();
    EXPECT_THAT(failure.message(), StartsWith("constraint creation error: cannot connect to " +
                                              *neo4j));
  }
}

}  // namespace
}  // namespace vyrn::store
