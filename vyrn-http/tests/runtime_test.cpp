// The client inside engine operations: coroutines on the runtime's traced strands.

#include "run.hpp"
#include "testing.hpp"

#include <fake_server.hpp>

#include <vyrn/core/runtime.hpp>
#include <vyrn/http/client.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <set>

namespace vyrn::http {
namespace {

using nlohmann::json;

class HttpClientOnRuntime : public vyrn::testing::FakeServerTest {
 protected:
  std::string url(const std::string& path) { return server().base_url() + path; }

  Runtime runtime{2};
  Client client;  // goes before the runtime
};

TEST_F(HttpClientOnRuntime, JoinedRequestsOverlapAndLaterOperationsReuseConnections) {
  server().script(
      json::array({{{"match", {{"text_contains", "slow"}}}, {"reply", {{"delay_ms", 200}}}}}));
  auto operation = [&]() -> awaitable<int> {
    auto [a, b] = co_await join(client.post(url("/embeddings"), {}, R"({"input":["slow a"]})"),
                                client.post(url("/embeddings"), {}, R"({"input":["slow b"]})"));
    co_return a.status() + b.status();
  };
  EXPECT_EQ(runtime.block_on(operation()), 400);
  EXPECT_EQ(runtime.block_on(operation()), 400);

  const auto log = server().requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_LT(log[0]["started"].get<double>(), log[1]["ended"].get<double>());
  EXPECT_LT(log[1]["started"].get<double>(), log[0]["ended"].get<double>());
  // The second operation found both connections of the first one in the client's cache.
  std::set<int> first{log[0]["client_port"].get<int>(), log[1]["client_port"].get<int>()};
  std::set<int> second{log[2]["client_port"].get<int>(), log[3]["client_port"].get<int>()};
  EXPECT_EQ(first, second);
}

TEST_F(HttpClientOnRuntime, CancelledOperationAbortsItsRequest) {
  server().script(
      json::array({{{"match", {{"text_contains", "never"}}}, {"reply", {{"delay_ms", 120000}}}}}));
  std::promise<bool> aborted;
  auto handle = test::spawn_request(
      runtime, client.post(url("/embeddings"), {}, R"({"input":["never"]})"), aborted);
  server().wait_for(1, "started");
  handle.cancel();
  EXPECT_TRUE(aborted.get_future().get());
  EXPECT_TRUE(server().wait_for(1, "aborted").at(0)["aborted"].get<bool>());
  EXPECT_EQ(testing::transfers_in_flight(client), 0u);
}

// An engine's clients may be released after its runtime, even with a request waiting:
// the runtime's shut-down drops the transfer (its caller is abandoned, never called), the
// connection closes, and the client goes later without touching the stopped context.
TEST_F(HttpClientOnRuntime, AClientOutlivesItsRuntimeWithARequestInFlight) {
  server().script(
      json::array({{{"match", {{"text_contains", "never"}}}, {"reply", {{"delay_ms", 120000}}}}}));
  auto own_client = std::make_unique<Client>();
  auto own_runtime = std::make_unique<Runtime>(2);
  std::atomic<bool> called{false};
  own_runtime->spawn(own_client->post(url("/embeddings"), {}, R"({"input":["never"]})"),
                     [&](Outcome<Response>) { called = true; });
  server().wait_for(1, "started");
  own_runtime.reset();
  EXPECT_EQ(testing::transfers_in_flight(*own_client), 0u);
  EXPECT_TRUE(server().wait_for(1, "aborted").at(0)["aborted"].get<bool>());
  own_client.reset();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace vyrn::http
