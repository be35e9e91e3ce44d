// A child forked while other threads make TLS handshakes makes one of its own.

#include "forked_child.hpp"
#include "testing.hpp"

#include <fake_server.hpp>

#include <vyrn/core/runtime.hpp>
#include <vyrn/http/client.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace vyrn::http {
namespace {

using nlohmann::json;

// Threads come and go, each with a runtime and a client of its own that makes a TLS
// handshake and one request, while the main thread forks. A thread's first call into
// OpenSSL and its end, and each handshake's look-ups of algorithms, take locks of
// OpenSSL's for the whole process; a child that found one held by a thread it does not
// have would wait for ever in its own first handshake. Each child makes a new runtime and
// client and its first request within 10 s (it takes milliseconds).
TEST(ForkedChild, MakesItsFirstHandshakeWhileThreadsComeAndGo) {
  VYRN_SKIP_WHERE_A_CHILD_STARTS_THREADS();
  constexpr int kForks = 200;
  constexpr int kThreads = 4;
  char pattern[] = "/tmp/vyrn-fork-tls-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  const json paths = json::parse(vyrn::testing::run_captured(
      {vyrn::testing::fakes_python(), "-B", vyrn::testing::fakes_dir() + "/make_test_ca.py",
       directory}));
  vyrn::testing::FakeServer server(vyrn::testing::FakeServer::Options{
      paths["localhost"]["cert"], paths["localhost"]["key"]});
  const std::string ca = paths["ca"];
  const std::string url = server.base_url() + "/v1/embeddings";
  auto first_request = [&] {
    Runtime runtime(1);
    Client client = testing::client_trusting(ca);
    return runtime.block_on(client.post(url, {}, R"({"input":["tls"]})")).status() == 200;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::latch working(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; !stop; ++n) {
        try {
          if (!first_request()) ++failed;
        } catch (...) {
          ++failed;
        }
        if (n == 0) working.count_down();
      }
    });
  }
  working.wait();
  vyrn::testing::ChildCounts counts;
  for (int i = 0; i < kForks; ++i) {
    counts.add(vyrn::testing::in_forked_child(
        [&] {
          try {
            return first_request();
          } catch (...) {
            return false;
          }
        },
        10));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::filesystem::remove_all(directory);
  EXPECT_EQ(counts, (vyrn::testing::ChildCounts{kForks, 0, 0}));
  EXPECT_EQ(failed, 0) << "requests of the parent's threads that failed";
}

}  // namespace
}  // namespace vyrn::http
