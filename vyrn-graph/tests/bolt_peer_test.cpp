// What the real server cannot be made to do, played by a stand-in Bolt peer: a FAILURE
// that answers a PULL after some rows, a connection dropped in the middle of a result or
// while idle, a server that stops answering, transient failures.

#include <vyrn/graph/neo4j.hpp>

#include "bolt/client.hpp"
#include "bolt/message.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>

#include "event_checks.hpp"
#include "on_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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
  PeerSession(tcp::socket socket, int index, const std::atomic<bool>& frozen)
      : socket_(std::move(socket)), index_(index), frozen_(frozen) {
    socket_.set_option(tcp::no_delay(true));  // one reply per write, no Nagle wait
  }
  // Whether the peer plays a server that stopped answering (StandInPeer::freeze).
  bool frozen() const { return frozen_; }
  // 0 for the first connection the peer accepted, 1 for the second, ...
  int index() const { return index_; }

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
  // Reads `n` bytes of what the client sends, then resets the connection (the unread
  // rest makes the client's write fail).
  void reset_after(std::size_t n) {
    std::string head(n, '\0');
    asio::read(socket_, asio::buffer(head));
    socket_.set_option(asio::socket_base::linger(true, 0));
    close();
  }
  // Reads until the client closes the connection, answering nothing.
  void ignore_all() {
    std::array<char, 4096> buffer{};
    for (;;) socket_.read_some(asio::buffer(buffer));
  }

 private:
  tcp::socket socket_;
  Dechunker dechunker_;
  int index_;
  const std::atomic<bool>& frozen_;
};

// Accepts connections on a loopback port and plays `script` on each, each connection on
// its own thread.
class StandInPeer {
 public:
  explicit StandInPeer(std::function<void(PeerSession&)> script,
                       std::array<unsigned char, 2> version = {4, 5})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        endpoint_(acceptor_.local_endpoint()),
        script_(std::move(script)) {
    thread_ = std::thread([this, version] {
      for (int index = 0;; ++index) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        accepted_ = index + 1;
        sessions_.emplace_back([this, version, index, socket = std::move(socket)]() mutable {
          PeerSession session(std::move(socket), index, frozen_);
          try {
            if (frozen_) session.ignore_all();
            session.agree_version(version);
            script_(session);
          } catch (const std::exception&) {
            // The client went away.
          }
        });
      }
    });
  }
  // Wakes the accepting thread with a connection of its own and lets it end; each
  // session ends when its client closes.
  ~StandInPeer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(endpoint_, ignored);
    thread_.join();
    for (auto& session : sessions_) session.join();
  }
  std::string url() const {
    return "bolt://127.0.0.1:" + std::to_string(endpoint_.port());
  }
  std::uint16_t port() const { return endpoint_.port(); }
  int accepted() const { return accepted_; }
  // A server that stops answering, as a paused VM or container does: the connections it
  // accepts get no handshake, and scripts that look at PeerSession::frozen go silent.
  void freeze(bool frozen = true) { frozen_ = frozen; }

 private:
  std::atomic<bool> frozen_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  const tcp::endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::function<void(PeerSession&)> script_;
  std::vector<std::thread> sessions_;  // touched by the accepting thread only, until joined
  std::thread thread_;
};

ClientConfig config_for(const StandInPeer& peer) {
  ClientConfig config;
  config.url = peer.url();
  config.user = "neo4j";
  config.password = "pw";
  return config;
}

std::shared_ptr<Client> client_for(const StandInPeer& peer) {
  return Client::open(config_for(peer));
}

// Answers a RUN and its PULL, both read, with an empty result.
void answer_statement(PeerSession& s) {
  s.send(tag::success, {Value(Map{{"fields", List{}}})});
  s.send(tag::success, {Value(Map{})});
}

// Answers statements with empty results and anything else with SUCCESS, until GOODBYE.
// Silent from the first request that finds the peer frozen.
void serve(PeerSession& s, std::atomic<int>* runs = nullptr) {
  for (;;) {
    const Structure request = s.receive();
    if (s.frozen()) return s.ignore_all();
    if (request.tag == tag::goodbye) return;
    if (request.tag == tag::run) {
      s.receive();
      if (runs) ++*runs;
      answer_statement(s);
    } else {
      s.send(tag::success, {Value(Map{})});
    }
  }
}

// How a statement ended: "" when it succeeded, "cancelled" when its caller gave up, else
// the client's error text (taken on the worker: no exception object crosses threads).
awaitable<std::string> ending_of(awaitable<void> statement) {
  try {
    co_await std::move(statement);
  } catch (const BoltError& e) {
    co_return e.what();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return "cancelled";
  }
  co_return "";
}

// Logs in, then answers the first `failures` statements (counted in `runs`) with a
// FAILURE of `code` and `message`, and later ones with empty results.
void fail_first(PeerSession& s, std::atomic<int>& runs, int failures, const std::string& code,
                const std::string& message) {
  s.accept_login();
  for (;;) {
    const Structure request = s.receive();
    if (request.tag != tag::run) return;
    s.receive();  // PULL
    if (runs++ < failures) {
      s.send(tag::failure, {Value(Map{{"code", code}, {"message", message}})});
      s.send(tag::ignored, {});  // the PULL
      s.receive();               // RESET
      s.send(tag::success, {Value(Map{})});
    } else {
      answer_statement(s);
    }
  }
}

// "" when the client's statement succeeds, else its error text.
std::string failure_of(asio::thread_pool& pool, awaitable<void> statement) {
  return asio::co_spawn(pool, ending_of(std::move(statement)), asio::use_future).get();
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
      s.send(tag::failure, {Value(Map{{"code", "Neo.DatabaseError.General.UnknownError"},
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
    EXPECT_EQ(e.message(), "search error: Neo.DatabaseError.General.UnknownError: out of memory");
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
  EXPECT_EQ(*parameters.find("agent_id"), Value(nullptr));  // not given: null, not ""
  EXPECT_EQ(*parameters.find("run_id"), Value(nullptr));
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

// A server that quotes what it was sent in its FAILURE: the password it quotes never
// reaches the error, the events or the span.
TEST(StandInPeer, APasswordTheServerRepeatsIsStarred) {
  constexpr const char* kPassword = "pw-quoted-by-peer";
  const std::string quoted = std::string("credentials '") + kPassword + "' for neo4j";
  for (const bool at_login : {true, false}) {
    SCOPED_TRACE(at_login ? "answering LOGON" : "answering RUN");
    StandInPeer peer([&](PeerSession& s) {
      if (at_login) {
        s.receive();  // HELLO
        s.send(tag::success, {Value(Map{})});
        s.receive();  // LOGON
        s.send(tag::failure, {Value(Map{{"code", "Neo.ClientError.Security.Unauthorized"},
                                        {"message", "refused " + quoted}})});
        return;
      }
      s.accept_login();
      s.receive();  // RUN
      s.receive();  // PULL
      s.send(tag::failure,
             {Value(Map{{"code", "Neo.ClientError.Statement.SyntaxError"},
                        {"message", quoted + ", again: " + kPassword + kPassword}})});
      s.send(tag::ignored, {});
      s.receive();  // RESET
      s.send(tag::success, {Value(Map{})});
      serve(s);
    });
    auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Trace);
    tracing::ScopedSubscriber listening(captured);
    asio::thread_pool pool(2);
    ClientConfig config = config_for(peer);
    config.password = kPassword;
    Neo4jGraphStore store(Client::open(config));
    const Error e = testing::error_on(pool, store.reset());
    EXPECT_EQ(e.message(),
              at_login ? "reset relations error: Neo.ClientError.Security.Unauthorized: "
                         "refused credentials '***' for neo4j"
                       : "reset relations error: Neo.ClientError.Statement.SyntaxError: "
                         "credentials '***' for neo4j, again: ***");
    testing::expect_no_field_contains(*captured, {kPassword});
  }
}

// A FAILURE's code is a fixed name the client and the store act on (a transient failure
// is sent again, a write whose node a delete removed is run again): it stays whole when
// the password is one of its words. The message, which may quote what the server was
// sent, is starred.
TEST(StandInPeer, AFailureCodeStaysWholeWhenThePasswordIsOneOfItsWords) {
  struct Case {
    const char* password;
    const char* code;
    int failures;       // before statements succeed
    int runs;           // that the peer sees
    std::string error;  // of the store's call; "" when it succeeds
  };
  const std::vector<Case> cases{
      {"Transient", "Neo.TransientError.Transaction.DeadlockDetected", 1, 2, ""},
      {"Statement", "Neo.ClientError.Statement.EntityNotFound", 1, 2, ""},
      {"ClientError", "Neo.ClientError.Statement.SyntaxError", 100, 1,
       "add entity error: Neo.ClientError.Statement.SyntaxError: Invalid input '***'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::atomic<int> runs{0};
    StandInPeer peer([&](PeerSession& s) {
      fail_first(s, runs, c.failures, c.code, std::string("Invalid input '") + c.password + "'");
    });
    asio::thread_pool pool(2);
    ClientConfig config = config_for(peer);
    config.password = c.password;
    Neo4jGraphStore store(Client::open(config));
    const std::vector<GraphEntity> oslo{{"oslo", "city", std::nullopt, std::nullopt, 0}};
    const auto outcome =
        testing::settle_on(pool, store.add_entities(oslo, new_scope_filter("u", {}, {})));
    EXPECT_EQ(outcome.index() == 0 ? "" : std::get<1>(outcome).message(), c.error);
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(StandInPeer, AnIdleConnectionIsCheckedBeforeItIsUsedAgain) {
  enum Then { Close, Stray, Serve, IgnoreResets };
  struct Case {
    const char* name;
    Then then;  // what the first connection does after its first statement
    std::function<void(ClientConfig&)> tweak;
    int connections;  // that two statements one after the other take
  };
  const std::vector<Case> cases{
      {"closed by the server", Close, [](ClientConfig&) {}, 2},
      {"bytes the client did not ask for", Stray, [](ClientConfig&) {}, 2},
      {"idle long, answers RESET", Serve, [](ClientConfig& c) { c.idle_check_after = 0ms; }, 1},
      {"idle long, RESET unanswered", IgnoreResets,
       [](ClientConfig& c) {
         c.idle_check_after = 0ms;
         c.connect_timeout = 500ms;
       },
       2},
      {"older than its lifetime", Serve, [](ClientConfig& c) { c.max_lifetime = 0ms; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> settled;
    StandInPeer peer([&](PeerSession& s) {
      s.accept_login();
      if (s.index() > 0) return serve(s);
      s.receive();
      s.receive();
      answer_statement(s);
      switch (c.then) {
        case Close:
          s.close();
          settled.set_value();
          return;
        case Stray:
          s.send(tag::success, {Value(Map{})});
          settled.set_value();
          s.receive();  // whatever comes next ends the session
          return;
        case Serve:
          settled.set_value();
          return serve(s);
        case IgnoreResets:
          settled.set_value();
          while (s.receive().tag == tag::reset) {
          }
          return;
      }
    });
    asio::thread_pool pool(2);
    ClientConfig config = config_for(peer);
    c.tweak(config);
    auto client = Client::open(config);
    EXPECT_EQ(failure_of(pool, client->run("RETURN 1", {})), "");
    settled.get_future().wait();
    std::this_thread::sleep_for(20ms);  // for the close to reach the client's socket
    EXPECT_EQ(failure_of(pool, client->run("RETURN 2", {})), "");
    EXPECT_EQ(peer.accepted(), c.connections);
    EXPECT_EQ(client->open_connections(), 1u);
  }
}

TEST(StandInPeer, AStatementIsSentAgainOnlyWhenTheServerCannotHaveRunIt) {
  // The second statement is larger than what the socket buffers take, so its write is
  // still going when the first connection breaks.
  const std::string large(32u << 20, 'x');
  for (const bool cut_short : {true, false}) {
    SCOPED_TRACE(cut_short ? "reset while the RUN is being written" : "reset after the RUN");
    std::atomic<int> runs_elsewhere{0};
    StandInPeer peer([&](PeerSession& s) {
      s.accept_login();
      if (s.index() > 0) return serve(s, &runs_elsewhere);
      s.receive();
      s.receive();
      answer_statement(s);
      if (cut_short) {
        s.reset_after(16);
      } else {
        s.receive();  // the whole RUN and PULL, which a server would run
        s.receive();
        s.close();
      }
    });
    asio::thread_pool pool(2);
    auto client = client_for(peer);
    EXPECT_EQ(failure_of(pool, client->run("RETURN 1", {})), "");
    const std::string failure = failure_of(pool, client->run("RETURN $x", Map{{"x", large}}));
    if (cut_short) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(runs_elsewhere, 1);
    } else {
      EXPECT_EQ(failure, "connection to " + peer.url().substr(7) + " closed by the server");
      EXPECT_EQ(runs_elsewhere, 0);
    }
  }
}

TEST(StandInPeer, TransientFailuresAreSentAgainForABoundedTime) {
  struct Case {
    const char* code;
    int failures;  // before the statement succeeds
    int runs;      // that the peer sees
  };
  const std::vector<Case> cases{
      {"Neo.TransientError.Transaction.DeadlockDetected", 2, 3},
      {"Neo.TransientError.Transaction.Terminated", 1, 1},
      {"Neo.TransientError.Transaction.LockClientStopped", 1, 1},
      {"Neo.ClientError.Statement.SyntaxError", 1, 1},
      // Still failing after the first wait (200 ms) and the second (400 ms), give or take
      // a fifth: a third wait (at least 640 ms) would end past the 1.1 s allowed.
      {"Neo.TransientError.General.DatabaseUnavailable", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::atomic<int> runs{0};
    StandInPeer peer([&](PeerSession& s) { fail_first(s, runs, c.failures, c.code, "not now"); });
    auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber listening(captured);
    asio::thread_pool pool(2);
    ClientConfig config = config_for(peer);
    config.retry_time = 1100ms;
    auto client = Client::open(config);
    const auto start = Clock::now();
    const std::string failure = failure_of(pool, client->run("RETURN 1", {}));
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(failure, c.failures < c.runs ? "" : std::string(c.code) + ": not now");
    EXPECT_EQ(runs, c.runs);
    const auto retries =
        captured->events_with_message("bolt: transient failure, statement sent again");
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(c.runs - 1));
    for (const auto& event : retries) {
      EXPECT_EQ(event.level, tracing::Level::Debug);
      EXPECT_EQ(event.field("code"), c.code);
    }
  }
}

// A sweep batch that did not commit (a deadlock that the server broke by rolling it back)
// comes back as the element ids of its candidates: delete_all sends those again, alone,
// after the client's back-off for a transient failure (the add that held the locks has
// then had time to commit), until no batch fails, and after five sweep statements
// reports the server's text.
TEST(StandInPeer, ASweepBatchThatDidNotCommitIsTakenAgainAloneAfterABackOff) {
  const List ids{"4:db:7", "4:db:9"};
  struct Case {
    int failing;      // sweep statements answered with the ids of a failed batch
    int statements;   // that the peer sees, the relationships' delete included
    std::string error;
  };
  const std::vector<Case> cases{
      {1, 3, ""},
      {4, 6, ""},
      {100, 6,
       "Graph store error: delete orphan entities error: 2 entities left in batches that did "
       "not commit: ForsetiClient can't acquire ExclusiveLock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::mutex mutex;
    std::vector<Structure> runs;
    std::vector<Clock::time_point> arrivals;  // of each RUN
    StandInPeer peer([&](PeerSession& s) {
      s.accept_login();
      for (;;) {
        Structure request = s.receive();
        const auto arrival = Clock::now();
        if (request.tag != tag::run) return;
        s.receive();  // PULL
        std::size_t n = 0;
        {
          std::lock_guard lock(mutex);
          runs.push_back(std::move(request));
          arrivals.push_back(arrival);
          n = runs.size();
        }
        if (n == 1) {
          answer_statement(s);
          continue;
        }
        s.send(tag::success, {Value(Map{{"fields", List{"failed", "error"}}})});
        const bool failed = static_cast<int>(n) - 1 <= c.failing;
        s.send(tag::record, {Value(List{failed ? Value(ids) : Value(List{}),
                                        failed ? Value("ForsetiClient can't acquire ExclusiveLock")
                                               : Value(nullptr)})});
        s.send(tag::success, {Value(Map{})});
      }
    });
    auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber listening(captured);
    asio::thread_pool pool(2);
    {
      Neo4jGraphStore store(client_for(peer));
      const auto settle = [](Neo4jGraphStore& s) -> awaitable<std::string> {
        try {
          co_await s.delete_all(new_scope_filter("u", {}, {}));
        } catch (const Error& e) {
          co_return e.to_string();
        }
        co_return "";
      };
      EXPECT_EQ(asio::co_spawn(pool, settle(store), asio::use_future).get(), c.error);
    }
    pool.join();
    std::lock_guard lock(mutex);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(c.statements));
    EXPECT_THAT(*runs[1].fields[0].get_if<std::string>(),
                ::testing::StartsWith("MATCH (e:Entity) WHERE NOT (e)--()\nCALL {"));
    // The n-th take waits at least four fifths of the client's n-th back-off (0.2 s, then
    // doubling) after the statement before it arrived.
    auto least = kFirstRetryDelay * 4 / 5;
    for (std::size_t i = 2; i < runs.size(); ++i, least *= 2) {
      EXPECT_THAT(*runs[i].fields[0].get_if<std::string>(),
                  ::testing::StartsWith("UNWIND $failed AS id\nMATCH (e:Entity) WHERE "));
      EXPECT_EQ(runs[i].fields[1], Value(Map{{"failed", ids}}));
      EXPECT_GE(arrivals[i] - arrivals[i - 1], least) << "take " << i - 1;
    }
    const auto again = captured->events_with_message("neo4j: sweep batch taken again");
    ASSERT_EQ(again.size(), runs.size() - 2);
    for (const auto& event : again) EXPECT_EQ(event.field("entities"), "2");
  }
}

// Cancels an operation running on `strand` when it announces that it takes a sweep batch
// again for the `nth` time: the cancellation runs once the operation next suspends, in its
// back-off, and notes when it was emitted.
class CancelInTheBackOff : public tracing::Subscriber {
 public:
  CancelInTheBackOff(asio::strand<asio::thread_pool::executor_type> strand, int nth)
      : strand_(std::move(strand)), nth_(nth) {}
  bool enabled(tracing::Level, std::string_view) const override { return true; }
  void on_span_open(const std::shared_ptr<const tracing::SpanData>&) override {}
  void on_span_close(const tracing::SpanData&) override {}
  void on_event(const tracing::Event& event) override {
    if (event.message != "neo4j: sweep batch taken again" || ++seen_ != nth_) return;
    asio::post(strand_, [this] {
      emitted = Clock::now();
      signal.emit(asio::cancellation_type::terminal);
    });
  }

  asio::cancellation_signal signal;
  Clock::time_point emitted;  // read once the operation has ended

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
  int nth_;
  std::atomic<int> seen_{0};
};

// A delete_all cancelled while it waits to take a failed batch again ends as a
// cancellation at once, not when the wait would have ended, and takes nothing more.
TEST(StandInPeer, ADeleteAllCancelledInItsBackOffEndsAtOnceAsACancellation) {
  std::atomic<int> statements{0};
  StandInPeer peer([&](PeerSession& s) {
    s.accept_login();
    for (;;) {
      if (s.receive().tag != tag::run) return;
      s.receive();  // PULL
      if (statements++ == 0) {
        answer_statement(s);  // the relationships' delete
        continue;
      }
      s.send(tag::success, {Value(Map{{"fields", List{"failed", "error"}}})});
      s.send(tag::record, {Value(List{Value(List{"4:db:7"}), Value("deadlock")})});
      s.send(tag::success, {Value(Map{})});
    }
  });
  asio::thread_pool pool(2);
  const auto strand = asio::make_strand(pool);
  // The third back-off lasts at least 640 ms: a wait deaf to the cancellation ends later.
  auto canceller = std::make_shared<CancelInTheBackOff>(strand, 3);
  tracing::ScopedSubscriber listening(canceller);
  Neo4jGraphStore store(client_for(peer));
  const MemoryFilter scope = new_scope_filter("u", {}, {});  // outlives the operation
  auto ending = asio::co_spawn(strand, ending_of(store.delete_all(scope)),
                               asio::bind_cancellation_slot(canceller->signal.slot(),
                                                            asio::use_future));
  EXPECT_EQ(ending.get(), "cancelled");
  EXPECT_LT(Clock::now() - canceller->emitted, kFirstRetryDelay * 4 / 5 * 4);
  EXPECT_EQ(statements, 4);
}

TEST(StandInPeer, AWaitForTheServerEndsAtItsReceiveTimeout) {
  // The server answers the statement 1.5 s late. With the hint (1 s) the client gives up
  // first; without it, the client waits as long as it takes.
  for (const bool hint : {true, false}) {
    SCOPED_TRACE(hint ? "hint of 1 s" : "no hint");
    StandInPeer peer([&](PeerSession& s) {
      s.receive();  // HELLO
      Map metadata{{"server", "Neo4j/5.26.0"}};
      if (hint) metadata.emplace_back("hints", Map{{"connection.recv_timeout_seconds", 1}});
      s.send(tag::success, {Value(std::move(metadata))});
      s.receive();  // LOGON
      s.send(tag::success, {Value(Map{})});
      s.receive();
      s.receive();
      std::this_thread::sleep_for(1500ms);
      answer_statement(s);
      serve(s);
    });
    asio::thread_pool pool(2);
    auto client = client_for(peer);
    Neo4jGraphStore store(client);
    const auto start = Clock::now();
    const auto outcome = testing::settle_on(pool, store.search("a", MemoryFilter{}, 10));
    const auto waited = Clock::now() - start;
    if (hint) {
      ASSERT_EQ(outcome.index(), 1u);
      EXPECT_EQ(std::get<1>(outcome).message(),
                "search error: no reply from " + peer.url().substr(7) +
                    " within 1 s (the server's receive time-out); connection closed");
      EXPECT_GE(waited, 1000ms);
      EXPECT_LT(waited, 2000ms);
      EXPECT_EQ(client->open_connections(), 0u);
    } else {
      EXPECT_EQ(outcome.index(), 0u);
      EXPECT_GE(waited, 1500ms);
      EXPECT_EQ(client->idle_connections(), 1u);
    }
  }
}

TEST(StandInPeer, ConnectionsHaveTcpKeepAliveThatNoticesADeadPeerWithinMinutes) {
  StandInPeer peer([](PeerSession& s) {
    s.accept_login();
    serve(s);
  });
  asio::thread_pool pool(2);
  auto client = client_for(peer);
  ASSERT_EQ(failure_of(pool, client->run("RETURN 1", {})), "");
  // The client's socket is the one of this process whose far end is the peer's port.
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in far{};
    socklen_t size = sizeof far;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &size) != 0 ||
        far.sin_family != AF_INET || ntohs(far.sin_port) != peer.port()) {
      continue;
    }
    ++found;
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
    const int give_up = idle + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
    EXPECT_LE(give_up, 180);
    EXPECT_GT(idle, 0);
    EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  }
  EXPECT_EQ(found, 1);
}

// A server that stops answering (a paused VM) while the pool holds many idle
// connections, each past the idle time that asks for a check: one acquisition, checks and
// a new connection included, ends at one deadline however many connections there are,
// and the first failed check takes the others with it unchecked. Once the server answers
// again, so does the client.
TEST(StandInPeer, AFrozenServerFailsACallWithinTheAcquisitionDeadline) {
  constexpr int kIdle = 12;
  std::atomic<int> resets{0};
  StandInPeer peer([&](PeerSession& s) {
    s.accept_login();
    for (;;) {
      const Structure request = s.receive();
      if (s.frozen()) {
        resets += request.tag == tag::reset;
        return s.ignore_all();
      }
      if (request.tag == tag::goodbye) return;
      if (request.tag != tag::run) {
        s.send(tag::success, {Value(Map{})});
        continue;
      }
      s.receive();
      std::this_thread::sleep_for(100ms);  // so that the statements overlap
      answer_statement(s);
    }
  });
  asio::thread_pool pool(4);
  ClientConfig config = config_for(peer);
  config.idle_check_after = 0ms;
  config.connect_timeout = 1500ms;  // a check's and a new connection's own limit
  config.acquisition_timeout = 2500ms;
  auto client = Client::open(config);
  std::vector<std::future<std::string>> filling;
  for (int i = 0; i < kIdle; ++i) {
    filling.push_back(std::async(std::launch::async,
                                 [&] { return failure_of(pool, client->run("RETURN 1", {})); }));
  }
  for (auto& f : filling) ASSERT_EQ(f.get(), "");
  ASSERT_EQ(client->idle_connections(), std::size_t{kIdle});

  peer.freeze();
  const auto start = Clock::now();
  const std::string failure = failure_of(pool, client->run("RETURN 2", {}));
  const auto waited = Clock::now() - start;
  EXPECT_EQ(failure, "no connection to " + peer.url().substr(7) +
                         " within 2.5 s (the connection acquisition time-out)");
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_EQ(resets, 1);  // one check, not one per idle connection
  EXPECT_EQ(client->open_connections(), 0u);

  peer.freeze(false);
  EXPECT_EQ(failure_of(pool, client->run("RETURN 3", {})), "");
}

// A connection handed back in the moment a waiter gives up (its acquisition deadline has
// passed or its caller cancelled, and it has not yet run on) goes to the next waiter; it
// does not sit idle while that waiter waits out its own deadline. The moment is held open
// by keeping the first waiter's strand busy while the connection comes back.
TEST(StandInPeer, AConnectionHandedBackAsAWaiterGivesUpGoesToTheNextWaiter) {
  enum Ending { Deadline, Cancelled };
  for (const Ending ending : {Deadline, Cancelled}) {
    SCOPED_TRACE(ending == Deadline ? "deadline" : "cancelled");
    std::promise<void> held;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    StandInPeer peer([&](PeerSession& s) {
      s.accept_login();
      for (;;) {
        const Structure request = s.receive();
        if (request.tag == tag::goodbye) return;
        if (request.tag != tag::run) {
          s.send(tag::success, {Value(Map{})});
          continue;
        }
        s.receive();  // PULL
        if (*request.fields[0].get_if<std::string>() == "HOLD") {
          held.set_value();
          released.wait();
        }
        answer_statement(s);
      }
    });
    asio::thread_pool pool(4);
    ClientConfig config = config_for(peer);
    config.max_connections = 1;
    config.acquisition_timeout = 1000ms;
    auto client = Client::open(config);
    auto holder = asio::co_spawn(pool, ending_of(client->run("HOLD", {})), asio::use_future);
    held.get_future().wait();

    const auto strand = asio::make_strand(pool);
    asio::cancellation_signal signal;
    const auto start = Clock::now();
    auto first = asio::co_spawn(strand, ending_of(client->run("RETURN 1", {})),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    std::this_thread::sleep_for(500ms);  // the first waiter is in line
    auto second = asio::co_spawn(pool, ending_of(client->run("RETURN 2", {})), asio::use_future);
    std::this_thread::sleep_for(100ms);  // the second behind it, until start + 1.5 s

    // Ends the holder's statement; its connection is back when the holder has ended.
    const auto hand_back = [&] {
      release.set_value();
      ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
    };
    asio::post(strand, [&] {
      if (ending == Cancelled) {
        signal.emit(asio::cancellation_type::terminal);
        hand_back();  // before the first waiter runs on
        return;
      }
      // The first waiter's deadline passes while its strand is busy: its timer runs next,
      // then the hand-back, then the waiter.
      std::this_thread::sleep_until(start + 1250ms);
      asio::post(strand, hand_back);
    });
    EXPECT_EQ(first.get(), ending == Cancelled
                               ? "cancelled"
                               : "no connection to " + peer.url().substr(7) +
                                     " within 1 s (the connection acquisition time-out)");
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(holder.get(), "");
  }
}

// A caller that gives up (a cancelled task) ends its statement as a cancellation, not as
// a failure of the client, wherever the statement waits; the connection it held is closed.
TEST(StandInPeer, ACancelledStatementEndsAsACancellationAndClosesItsConnection) {
  enum Wait { Reply, Handshake, Check };
  const struct {
    const char* name;
    Wait wait;
  } cases[] = {{"for the reply", Reply}, {"for the handshake", Handshake},
               {"for the check of an idle connection", Check}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> waiting;
    std::atomic<bool> told{false};
    const auto tell = [&] {
      if (!told.exchange(true)) waiting.set_value();
    };
    StandInPeer peer([&](PeerSession& s) {
      s.accept_login();
      if (c.wait == Check) return serve(s);
      s.receive();  // RUN
      s.receive();  // PULL
      tell();
      s.ignore_all();
    });
    auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
    tracing::ScopedSubscriber listening(captured);
    Runtime rt(2);
    ClientConfig config = config_for(peer);
    config.idle_check_after = 0ms;
    auto client = Client::open(config);
    Neo4jGraphStore store(client);
    if (c.wait == Check) {
      rt.block_on(client->run("RETURN 1", {}));
    }
    if (c.wait != Reply) peer.freeze();

    const std::vector<float> query{1, 0};  // (referred to until the operation ends)
    const MemoryFilter everything;
    // How it ended, told on the worker (no exception object crosses threads).
    std::promise<std::string> ended;
    const CancelHandle handle = rt.spawn(
        store.search_by_embedding(query, everything, 0.5f, 10),
        [&](Outcome<std::vector<RelationRecord>> outcome) {
          ended.set_value(outcome.ok()                        ? "succeeded"
                          : is_cancellation(outcome.error()) ? "cancelled"
                                                             : describe_exception(outcome.error()));
        });
    if (c.wait == Reply) {
      waiting.get_future().wait();
    } else {
      std::this_thread::sleep_for(300ms);  // the handshake, or the RESET, goes unanswered
    }
    handle.cancel();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "cancelled");
    EXPECT_EQ(client->open_connections(), 0u);
    for (const auto& event : captured->events()) {
      EXPECT_LT(event.level, tracing::Level::Warn) << event.message;
    }
  }
}

}  // namespace
}  // namespace vyrn::graph::bolt
