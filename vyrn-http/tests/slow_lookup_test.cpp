// Requests whose host name is still being looked up when they end early. The name server
// is slow_resolver.c, preloaded by CTest: two names answer (or fail) only after seconds, as
// with a DNS server that does not answer. Ending such a request (a cancel, its runtime's
// end, the fork that follows) must not wait for the lookup; the lookup ends later, on its
// own, and touches nothing of the request's (AddressSanitizer watches that it does not).

#include "forked_child.hpp"
#include "run.hpp"
#include "testing.hpp"

#include <fake_server.hpp>

#include <vyrn/core/runtime.hpp>
#include <vyrn/http/client.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vyrn::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How soon a request ends without its lookup, in seconds: far below the lookup's 3 s.
constexpr double kPrompt = 1.0;

unsigned lookups(const char* counter) {
  using Count = unsigned (*)();
  auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, counter));
  return count != nullptr ? count() : 0;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SlowLookup : public vyrn::testing::FakeServerTest {
 protected:
  static void SetUpTestSuite() {
    // The stand-in services, and any other child, go without the preloaded libraries.
    unsetenv("LD_PRELOAD");
    FakeServerTest::SetUpTestSuite();
  }

  void SetUp() override {
    if (dlsym(RTLD_DEFAULT, "vyrn_slow_lookups_begun") == nullptr) {
      GTEST_SKIP() << "run through CTest, which preloads the slow name server";
    }
    FakeServerTest::SetUp();
    begun_before_ = lookups("vyrn_slow_lookups_begun");
  }

  // Every slow lookup this test began has ended, and the resolver threads that ran them
  // had time to let go of what they held.
  void TearDown() override {
    if (!IsSkipped()) {
      EXPECT_TRUE(wait_until(
          [&] { return lookups("vyrn_slow_lookups_ended") == lookups("vyrn_slow_lookups_begun"); },
          10s));
      std::this_thread::sleep_for(100ms);
    }
    FakeServerTest::TearDown();
  }

  std::string slow_url(const char* host) {
    return "http://" + std::string(host) + ":" + std::to_string(server().port()) +
           "/v1/embeddings";
  }

  // Starts a request on the runtime; `aborted` learns whether it ended as a cancellation.
  CancelHandle start(Runtime& runtime, Client& client, const std::string& url,
                     std::promise<bool>& aborted) {
    return test::spawn_request(runtime, client.post(url, {}, R"({"input":["x"]})"), aborted);
  }

  // Waits until the slow lookups of `count` more requests are running.
  void wait_for_lookups(unsigned count) {
    ASSERT_TRUE(wait_until(
        [&] { return lookups("vyrn_slow_lookups_begun") >= begun_before_ + count; }, 5s));
  }

  unsigned begun_before_ = 0;
};

// Both ways a lookup may end after its request was cancelled: with an address, and failed.
TEST_F(SlowLookup, ACancelledRequestEndsAtOnceAndItsClientServesTheNext) {
  Runtime runtime(2);
  Client client;
  std::promise<bool> resolving_aborted, failing_aborted;
  auto resolving = start(runtime, client, slow_url("slow.resolver.test"), resolving_aborted);
  auto failing = start(runtime, client, slow_url("slow-fail.resolver.test"), failing_aborted);
  wait_for_lookups(2);

  const auto cancelled = Clock::now();
  resolving.cancel();
  failing.cancel();
  auto first = resolving_aborted.get_future();
  auto second = failing_aborted.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_LT(seconds_since(cancelled), kPrompt);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(testing::transfers_in_flight(client), 0u);

  // The next request of the same client, to a name that resolves at once, is not held up
  // by the lookups still running.
  const auto next = Clock::now();
  EXPECT_EQ(runtime.block_on(client.post(server().base_url() + "/v1/embeddings", {},
                                         R"({"input":["y"]})"))
                .status(),
            200);
  EXPECT_LT(seconds_since(next), kPrompt);
  EXPECT_LT(lookups("vyrn_slow_lookups_ended"), lookups("vyrn_slow_lookups_begun"))
      << "the lookups ended before the test could see their requests end without them";
}

// A fork waits for the calls into libcurl that are running on other threads: the
// cancel's must not be a wait for the lookup.
TEST_F(SlowLookup, AForkRightAfterACancelDoesNotWaitForTheLookup) {
  Runtime runtime(2);
  Client client;
  std::promise<bool> aborted;
  auto request = start(runtime, client, slow_url("slow.resolver.test"), aborted);
  wait_for_lookups(1);

  const auto cancelled = Clock::now();
  request.cancel();
  auto outcome = aborted.get_future();
  (void)outcome.wait_for(std::chrono::duration<double>(kPrompt));
  const auto forked = Clock::now();
  EXPECT_EQ(vyrn::testing::in_forked_child([] { return true; }), vyrn::testing::ChildEnd::ok);
  EXPECT_LT(seconds_since(forked), kPrompt);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_LT(seconds_since(cancelled), kPrompt);
  EXPECT_TRUE(outcome.get());
}

// A runtime that ends drops the requests still in flight: a lookup among them must not
// hold its end (a synchronous engine's, or the process's at exit).
TEST_F(SlowLookup, ARuntimeEndsWithoutWaitingForALookup) {
  auto client = std::make_unique<Client>();
  auto runtime = std::make_unique<Runtime>(1);
  std::promise<bool> aborted;
  start(*runtime, *client, slow_url("slow.resolver.test"), aborted);
  wait_for_lookups(1);

  const auto ending = Clock::now();
  runtime.reset();
  EXPECT_LT(seconds_since(ending), kPrompt);
  EXPECT_EQ(testing::transfers_in_flight(*client), 0u);
  client.reset();
}

}  // namespace
}  // namespace vyrn::http
