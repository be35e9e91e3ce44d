#pragma once
// The Neo4j server that the CTest fixture "neo4j" started (tests/neo4j/server.py): its
// port, the generated password and the test CA of its TLS certificate, read from the file
// the fixture wrote. Bolt there takes plain and TLS connections alike.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vyrn::testing {

struct Neo4jServer {
  int port = 0;
  std::string user;
  std::string password;
  std::string ca;  // the PEM file of the test CA that signed the server's certificate

  std::string url() const { return "bolt://127.0.0.1:" + std::to_string(port); }

  // Kills the server as a crash would and starts it again on the same port, with the
  // same data and password; returns once it takes connections again.
  static void restart() {
    const auto dir = std::filesystem::path(VYRN_NEO4J_SERVER_INFO).parent_path();
    const std::string command = std::string(VYRN_PYTHON) + " " + VYRN_SOURCE_DIR +
                                "/tests/neo4j/server.py restart --dir " + dir.string() +
                                " > /dev/null";
    if (std::system(command.c_str()) != 0) {
      throw std::runtime_error("the Neo4j test server did not restart");
    }
  }

  static const Neo4jServer& get() {
    static const Neo4jServer server = [] {
      std::ifstream in(VYRN_NEO4J_SERVER_INFO);
      if (!in) {
        throw std::runtime_error(
            "no Neo4j test server: run through ctest (fixture neo4j), which starts one");
      }
      const auto info = nlohmann::json::parse(in);
      return Neo4jServer{info.at("port").get<int>(), info.at("user").get<std::string>(),
                         info.at("password").get<std::string>(),
                         info.at("ca").get<std::string>()};
    }();
    return server;
  }
};

}  // namespace vyrn::testing
