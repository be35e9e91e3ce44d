// The Bolt client's pool against the real server: shared connections, reuse after a
// failure, paging.

#include "bolt/client.hpp"

#include <vyrn/core/tracing.hpp>

#include "neo4j_server.hpp"
#include "on_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace vyrn::graph::bolt {
namespace {

using testing::Neo4jServer;

ClientConfig settings(std::size_t max_connections, std::int64_t fetch_size = 1000) {
  const auto& server = Neo4jServer::get();
  ClientConfig c;
  c.url = server.url();
  c.user = server.user;
  c.password = server.password;
  c.max_connections = max_connections;
  c.fetch_size = fetch_size;
  return c;
}

TEST(BoltClient, ManyTasksShareABoundedPool) {
  boost::asio::thread_pool pool(4);
  auto client = Client::open(settings(3));
  std::vector<std::future<Result>> pending;
  for (int i = 0; i < 24; ++i) {
    pending.push_back(boost::asio::co_spawn(
        pool, client->query("RETURN $i AS i", Map{{"i", i}}), boost::asio::use_future));
  }
  for (int i = 0; i < 24; ++i) {
    const Result r = pending[i].get();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], Value(i));
  }
  EXPECT_LE(client->open_connections(), 3u);
  EXPECT_EQ(client->idle_connections(), client->open_connections());
  client.reset();
}

TEST(BoltClient, PagesUntilTheServerHasNoMoreAndSurvivesFailures) {
  boost::asio::thread_pool pool(2);
  auto client = Client::open(settings(1, 7));
  const Result r = testing::run_on(pool, client->query("UNWIND range(1, 50) AS x RETURN x, "
                                                       "toString(x) AS t",
                                                       {}));
  EXPECT_EQ(r.fields, (std::vector<std::string>{"x", "t"}));
  ASSERT_EQ(r.rows.size(), 50u);
  EXPECT_EQ(r.rows[49][1], Value("50"));

  // A statement the server refuses: its code and message, then the same connection
  // (reset) serves the next one. (The error is looked at on the worker that caught it.)
  auto refused = [](std::shared_ptr<Client> c) -> awaitable<std::string> {
    try {
      co_await c->query("RETURN 1/0 AS x", {});
    } catch (const BoltError& e) {
      co_return e.kind() == BoltError::Kind::Server ? e.code() + "|" + e.what() : "other kind";
    }
    co_return "no error";
  };
  const std::string seen = testing::run_on(pool, refused(client));
  EXPECT_EQ(seen.substr(0, seen.find('|')), "Neo.ClientError.Statement.ArithmeticError");
  EXPECT_EQ(seen.substr(seen.find('|') + 1).rfind("Neo.ClientError.Statement.ArithmeticError: ", 0),
            0u);
  EXPECT_EQ(testing::run_on(pool, client->query("RETURN 2 AS x", {})).rows.at(0).at(0), Value(2));
  EXPECT_EQ(client->open_connections(), 1u);
  client.reset();
}

TEST(BoltClient, AStatementTheServerPicksAsADeadlockVictimIsSentAgain) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  boost::asio::thread_pool pool(4);
  auto client = Client::open(settings(4));
  testing::run_on(pool, client->run("MATCH (l:Lock) DELETE l", {}));
  testing::run_on(pool, client->run("CREATE (:Lock {k: 'a'}), (:Lock {k: 'b'})", {}));
  // Each statement locks one node, works for a while, then wants the other one.
  const std::string cross =
      "MATCH (x:Lock {k: $first}) SET x.n = coalesce(x.n, 0) + 1 WITH x CALL { UNWIND "
      "range(1, 3000000) AS i RETURN count(i) AS c } MATCH (y:Lock {k: $second}) SET y.n = "
      "coalesce(y.n, 0) + 1 RETURN c";
  auto both = boost::asio::co_spawn(pool, client->run(cross, Map{{"first", "a"}, {"second", "b"}}),
                                    boost::asio::use_future);
  testing::run_on(pool, client->run(cross, Map{{"first", "b"}, {"second", "a"}}));
  both.get();
  // Each ran exactly once: the victim's first try was rolled back.
  const Result r = testing::run_on(
      pool, client->query("MATCH (l:Lock) WITH l ORDER BY l.k RETURN collect(l.n) AS n", {}));
  EXPECT_EQ(r.rows.at(0).at(0), Value(List{2, 2}));
  const auto retries = captured->events_with_message("bolt: transient failure, statement sent again");
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries[0].field("code"), "Neo.TransientError.Transaction.DeadlockDetected");
  testing::run_on(pool, client->run("MATCH (l:Lock) DELETE l", {}));
  client.reset();
}

}  // namespace
}  // namespace vyrn::graph::bolt
