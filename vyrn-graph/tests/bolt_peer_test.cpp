// What the real server cannot be made to do, played by a stand-in Bolt peer: a FAILURE
// that answers a PULL after some rows, and a connection dropped in the middle of a result.

#include <vyrn/graph/neo4j.hpp>

#include "bolt/client.hpp"
#include "bolt/message.hpp"

#include <vyrn/core/error.hpp>

#include "on_pool.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace vyrn::graph::bolt {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One accepted connection of the stand-in, spoken to with blocking calls.
class PeerSession {
 public:
  explicit PeerSession(tcp::socket socket) : socket_(std::move(socket)) {
    socket_.set_option(tcp::no_delay(true));  // one reply per write, no Nagle wait
  }

  // Reads the client's handshake and answers with `chosen` (minor, major), 5.4 unless
  // the peer was told otherwise; (0, 0) means none of the proposals.
  void agree_version(std::array<unsigned char, 2> chosen) {
    std::array<char, 20> proposal{};
    asio::read(socket_, asio::buffer(proposal));
    const std::array<unsigned char, 4> reply{0, 0, chosen[0], chosen[1]};
    asio::write(socket_, asio::buffer(reply));
  }
  Structure receive() {
    for (;;) {
      if (auto m = dechunker_.next()) return read_message(*m);
      std::array<char, 4096> buffer{};
      const std::size_t n = socket_.read_some(asio::buffer(buffer));
      dechunker_.feed(std::string_view(buffer.data(), n));
    }
  }
  void send(std::uint8_t tag, std::vector<Value> fields) {
    std::string out;
    append_message(out, tag, std::move(fields));
    asio::write(socket_, asio::buffer(out));
  }
  // HELLO and LOGON, both answered with SUCCESS.
  void accept_login() {
    for (int i = 0; i < 2; ++i) {
      receive();
      send(tag::success, {Value(Map{})});
    }
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  Dechunker dechunker_;
};

// Accepts connections on a loopback port and plays `script` on each, on its own thread.
class StandInPeer {
 public:
  explicit StandInPeer(std::function<void(PeerSession&)> script,
                       std::array<unsigned char, 2> version = {4, 5})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        endpoint_(acceptor_.local_endpoint()),
        script_(std::move(script)) {
    thread_ = std::thread([this, version] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        PeerSession session(std::move(socket));
        try {
          session.agree_version(version);
          script_(session);
        } catch (const std::exception&) {
          // The client went away; the next connection gets the script again.
        }
      }
    });
  }
  // Wakes the accepting thread with a connection of its own and lets it end.
  ~StandInPeer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(endpoint_, ignored);
    thread_.join();
  }
  std::string url() const {
    return "bolt://127.0.0.1:" + std::to_string(endpoint_.port());
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  const tcp::endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::function<void(PeerSession&)> script_;
  std::thread thread_;
};

std::shared_ptr<Client> client_for(const StandInPeer& peer) {
  ClientConfig config;
  config.url = peer.url();
  config.user = "neo4j";
  config.password = "pw";
  return Client::open(config);
}

List row(const char* source) { return List{Value(source), Value("knows"), Value("bob")}; }

TEST(StandInPeer, FailureAnsweringAPullIsTheOperationsError) {
  StandInPeer peer([](PeerSession& s) {
    s.accept_login();
    for (;;) {
      const Structure run = s.receive();  // RUN
      s.receive();                        // PULL
      if (run.tag != tag::run) return;
      s.send(tag::success, {Value(Map{{"fields", List{"source", "relationship", "destination"}}})});
      s.send(tag::record, {Value(row("alice"))});
      s.send(tag::record, {Value(row("carol"))});
      s.send(tag::failure, {Value(Map{{"code", "Neo.TransientError.General.MemoryPoolOutOfMemoryError"},
                                      {"message", "out of memory"}})});
      const Structure reset = s.receive();
      if (reset.tag != tag::reset) return;
      s.send(tag::success, {Value(Map{})});
    }
  });
  asio::thread_pool pool(2);
  {
    Neo4jGraphStore store(client_for(peer));
    const Error e = testing::error_on(pool, store.search("a", MemoryFilter{}, 10));
    EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
    EXPECT_EQ(e.message(),
              "search error: Neo.TransientError.General.MemoryPoolOutOfMemoryError: out of memory");
    // The connection was reset and went back to the pool; the next statement uses it.
    EXPECT_EQ(store.client()->open_connections(), 1u);
    EXPECT_EQ(store.client()->idle_connections(), 1u);
    const Error again = testing::error_on(pool, store.search_by_embedding({1}, MemoryFilter{}, 0, 10));
    EXPECT_THAT(again.message(), ::testing::StartsWith("embedding search error: Neo."));
    EXPECT_EQ(store.client()->open_connections(), 1u);
  }
}

TEST(StandInPeer, ConnectionDroppedMidResultIsAnErrorAndTheConnectionIsDropped) {
  StandInPeer peer([](PeerSession& s) {
    s.accept_login();
    s.receive();
    s.receive();
    s.send(tag::success, {Value(Map{{"fields", List{"source", "relationship", "destination"}}})});
    s.send(tag::record, {Value(row("alice"))});
    s.close();
  });
  asio::thread_pool pool(2);
  {
    Neo4jGraphStore store(client_for(peer));
    const Error e = testing::error_on(pool, store.search("a", MemoryFilter{}, 10));
    EXPECT_EQ(e.message(), "search error: connection to " + peer.url().substr(7) +
                               " closed by the server");
    EXPECT_EQ(store.client()->open_connections(), 0u);
    // A later statement opens a new connection (and meets the same end).
    const Error again = testing::error_on(pool, store.reset());
    EXPECT_THAT(again.message(), ::testing::StartsWith("reset relations error: connection to"));
  }
}

TEST(StandInPeer, LoginAndParametersOnTheWire) {
  std::mutex mutex;
  std::vector<Structure> seen;  // every request, in order
  std::optional<StandInPeer> peer(std::in_place, [&](PeerSession& s) {
    for (;;) {
      Structure request = s.receive();
      const std::uint8_t t = request.tag;
      {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(request));
      }
      if (t == tag::goodbye) return;
      if (t == tag::run) {
        s.send(tag::success, {Value(Map{{"fields", List{}}})});
      } else {
        s.send(tag::success, {Value(Map{})});
      }
    }
  });
  asio::thread_pool pool(2);
  {
    ClientConfig config;
    config.url = peer->url();
    config.user = "neo4j";
    config.password = "pw-on-the-wire";
    config.database = "graphdb";
    Neo4jGraphStore store(Client::open(config));
    testing::run_on(pool, store.search_by_embedding({0.5f, 0.25f}, new_scope_filter("u", {}, {}),
                                                     0.75f, std::size_t(-1)));
  }  // the idle connection says GOODBYE as the store goes
  pool.join();
  peer.reset();  // its thread ends only after reading the GOODBYE
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 5u);
  // 5.4: HELLO without credentials, then LOGON with them.
  EXPECT_EQ(seen[0].tag, tag::hello);
  EXPECT_EQ(seen[0].fields[0].find("user_agent")->get_if<std::string>()->rfind("vyrn/", 0), 0u);
  EXPECT_NE(seen[0].fields[0].find("bolt_agent"), nullptr);
  EXPECT_EQ(seen[0].fields[0].find("credentials"), nullptr);
  EXPECT_EQ(seen[1].tag, tag::logon);
  EXPECT_EQ(seen[1].fields[0], Value(Map{{"scheme", "basic"}, {"principal", "neo4j"},
                                         {"credentials", "pw-on-the-wire"}}));
  // RUN: named parameters with their types, the database in the extra; then PULL.
  EXPECT_EQ(seen[2].tag, tag::run);
  EXPECT_THAT(*seen[2].fields[0].get_if<std::string>(),
              ::testing::StartsWith("MATCH (n:Entity) WHERE n.embedding IS NOT NULL AND "));
  const Value& parameters = seen[2].fields[1];
  EXPECT_EQ(*parameters.find("embedding"), Value(List{0.5, 0.25}));
  EXPECT_EQ(*parameters.find("threshold"), Value(0.75));
  EXPECT_EQ(*parameters.find("limit"), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(*parameters.find("user_id"), Value("u"));
  EXPECT_EQ(*parameters.find("agent_id"), Value(""));
  EXPECT_EQ(*parameters.find("run_id"), Value(""));
  EXPECT_EQ(seen[2].fields[2], Value(Map{{"db", "graphdb"}}));
  EXPECT_EQ(seen[3].tag, tag::pull);
  EXPECT_EQ(seen[3].fields[0], Value(Map{{"n", 1000}}));
  EXPECT_EQ(seen[4].tag, tag::goodbye);
}

TEST(StandInPeer, FourFourLogsInWithHelloAlone) {
  std::mutex mutex;
  std::vector<Structure> seen;
  StandInPeer peer(
      [&](PeerSession& s) {
        for (;;) {
          Structure request = s.receive();
          const std::uint8_t t = request.tag;
          {
            std::lock_guard lock(mutex);
            seen.push_back(std::move(request));
          }
          if (t == tag::goodbye) return;
          s.send(tag::success, {Value(Map{{"fields", List{}}})});
        }
      },
      {4, 4});
  asio::thread_pool pool(2);
  {
    Neo4jGraphStore store(client_for(peer));
    testing::run_on(pool, store.reset());
  }
  pool.join();
  std::lock_guard lock(mutex);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].tag, tag::hello);
  EXPECT_EQ(*seen[0].fields[0].find("scheme"), Value("basic"));
  EXPECT_EQ(*seen[0].fields[0].find("principal"), Value("neo4j"));
  EXPECT_EQ(*seen[0].fields[0].find("credentials"), Value("pw"));
  EXPECT_EQ(seen[0].fields[0].find("bolt_agent"), nullptr);
  EXPECT_EQ(seen[1].tag, tag::run);  // no LOGON before 5.1
}

TEST(StandInPeer, NoCommonVersionIsRefused) {
  StandInPeer peer([](PeerSession&) {}, {0, 0});
  asio::thread_pool pool(2);
  Neo4jGraphStore store(client_for(peer));
  const Error e = testing::error_on(pool, store.reset());
  EXPECT_EQ(e.message(), "reset relations error: the server at " + peer.url().substr(7) +
                             " serves none of the Bolt versions 5.4 to 5.0 and 4.4");
}

TEST(StandInPeer, LoginRefusalIsTheServersError) {
  StandInPeer refusing([](PeerSession& s) {
    s.receive();  // HELLO
    s.send(tag::failure, {Value(Map{{"code", "Neo.ClientError.Security.Unauthorized"},
                                    {"message", "The client is unauthorized."}})});
    s.receive();  // LOGON
    s.send(tag::ignored, {});
  });
  asio::thread_pool pool(2);
  auto client = client_for(refusing);
  Neo4jGraphStore store(client);
  const Error e = testing::error_on(pool, store.reset());
  EXPECT_EQ(e.message(), "reset relations error: Neo.ClientError.Security.Unauthorized: "
                         "The client is unauthorized.");
  EXPECT_EQ(client->open_connections(), 0u);
}

}  // namespace
}  // namespace vyrn::graph::bolt
