// Runs one telemetry life in a fresh process: the steps named on the command line, in
// order. Each step reports one line on standard error ("<step>: ..."); standard output
// belongs to the console log.
//
//   init | init=<json>          init_from_json (absent / the text)
//   init-blackhole=<service>    init towards a port that accepts and never answers
//   init-race=<json>            eight threads call init_from_json at once
//   shutdown                    shutdown(), reporting how long it took
//   claim                       installs another global dispatcher first
//   emit                        spans and events of every level (see below)
//   engine-build=<url>|<api key> builds a real engine against the stand-ins at <url>
//   engine-run                  an add and a search of that engine inside a span "session"
//   engine-drop                 releases the engine and ends its runtime
//   fork=<n>                    n children forked while threads emit (see fork_while_emitting)

#include <vyrn/telemetry/telemetry.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/store/engine.hpp>

#include "forked_child.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

// The exporter's channel lives as long as the process, so at exit the name resolver gRPC
// uses (c-ares) still holds its last query's memory; LeakSanitizer builds ignore that.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

// gRPC, Abseil, OpenSSL and c-ares from Debian are not built for ThreadSanitizer: their
// locks and atomics are invisible to it, so every hand-over between gRPC's threads looks
// like a race. Reports with their code on a stack are left out; the batch thread, the queue and the
// subscribers are checked without gRPC in batch_test and console_test.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "race:libcares.so\n"
         "race:libabsl_\n"
         "race:grpc::\n"
         "race:grpc_core::\n"
         "race:grpc_event_engine::\n";
}

namespace {

using vyrn::tracing::Level;

void report(std::string_view step, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(step.size()), step.data(), int(text.size()), text.data());
  std::fflush(stderr);
}

void report_init(std::string_view step, const std::optional<vyrn::telemetry::InitFailure>& failure) {
  using Kind = vyrn::telemetry::InitFailure::Kind;
  if (!failure) return report(step, "ok");
  const char* kind = failure->kind == Kind::InvalidConfig ? "InvalidConfig"
                     : failure->kind == Kind::InitFailed  ? "InitFailed"
                                                          : "Panic";
  report(step, fmt::format("failed {}: {}", kind, failure->message));
}

// A listening socket that is never accepted from: connections complete in the kernel and
// then hear nothing.
int blackhole_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);  // the descriptor stays open until the process ends
}

// Two nested spans under targets of their own, an event of every level in each, and one
// event outside any span.
void emit_in_outer() {
  {
    auto inner = VYRN_SPAN(Level::Debug, "vyrn_driver::inner", "inner", {"flag", true});
    auto inner_entered = inner.enter();
    VYRN_TRACE("vyrn_driver::inner", "inner trace", {"n", 1});
    VYRN_DEBUG("vyrn_driver::inner", "inner debug", {"n", 2});
    VYRN_INFO("vyrn_driver::inner", "inner info", {"n", 3});
    VYRN_WARN("vyrn_driver::inner", "inner warn", {"n", 4});
    VYRN_ERROR("vyrn_driver::inner", "inner error", {"n", 5}, {"text", "two\nlines"});
  }
  VYRN_TRACE("vyrn_driver::outer", "outer trace");
  VYRN_DEBUG("vyrn_driver::outer", "outer debug");
  VYRN_INFO("vyrn_driver::outer", "outer info");
  VYRN_WARN("vyrn_driver::outer", "outer warn");
  VYRN_ERROR("vyrn_driver::outer", "outer error");
}

void emit() {
  {
    auto outer = VYRN_INFO_SPAN("vyrn_driver::outer", "outer", {"note", "first"}, {"count", 3});
    auto entered = outer.enter();
    emit_in_outer();
  }
  VYRN_ERROR("vyrn_driver", "outside any span");
}

struct EngineUnderTest {
  std::unique_ptr<vyrn::Runtime> runtime;
  std::shared_ptr<const vyrn::store::MemoryEngine> engine;  // released before the runtime
};

void engine_build(EngineUnderTest& e, std::string_view arg) {
  const auto bar = arg.find('|');
  const std::string base = std::string(arg.substr(0, bar)) + "/v1";
  const std::string key(arg.substr(bar + 1));
  const std::string config = fmt::format(
      R"({{"llm": {{"base_url": "{0}", "api_key": "{1}", "model": "chat"}},
          "embedding": {{"base_url": "{0}", "api_key": "{1}", "model": "embed", "dims": 8}},
          "vector": {{"dims": 8}}, "history": {{"db_path": ":memory:"}}}})",
      base, key);
  e.runtime = std::make_unique<vyrn::Runtime>(2);
  e.engine = e.runtime->block_on(
      vyrn::store::MemoryEngine::create(vyrn::MemoryEngineConfig::from_json(config)));
  report("engine-build", "ok");
}

void engine_run(EngineUnderTest& e) {
  auto session = VYRN_INFO_SPAN("vyrn_driver", "session");
  auto entered = session.enter();
  std::vector<vyrn::llm::ChatMessage> messages{vyrn::llm::ChatMessage::user("I like green tea")};
  auto added = e.runtime->block_on(
      e.engine->add(messages, std::string("alice"), std::nullopt, std::nullopt, std::nullopt, true));
  auto found = e.runtime->block_on(e.engine->search("what does alice drink", std::string("alice"),
                                                    std::nullopt, std::nullopt, 5, std::nullopt,
                                                    false, std::nullopt, std::nullopt));
  report("engine-run",
         fmt::format("added {} found {}", added.results.size(), found.memories.size()));
}

// Four threads open spans and log in them without pause, so that the console's lock and
// the export's are taken all the time, while the main thread forks `forks` children one
// after another. Each child opens a span, logs in it and leaves through exit(), exit
// handlers and all. The console goes to /dev/null meanwhile. Under AddressSanitizer and
// ThreadSanitizer the threads stay away: their allocators (GCC 12) are copied into a child
// locks and all, and a child whose exit handlers free memory waits for ever on a lock a
// parent thread held (seen under ThreadSanitizer: 1 child in about 500).
void fork_while_emitting(int forks) {
  std::fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  close(null);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop, i] {
      while (!stop) {
        auto span = VYRN_SPAN(Level::Debug, "vyrn_driver::busy", "busy", {"thread", i});
        auto entered = span.enter();
        VYRN_DEBUG("vyrn_driver::busy", "working");
      }
    });
  }
#endif
  vyrn::testing::ChildCounts counts;
  for (int i = 0; i < forks; ++i) {
    counts.add(vyrn::testing::in_forked_child([]() -> bool {
      {
        auto span = VYRN_INFO_SPAN("vyrn_driver", "forked child");
        auto entered = span.enter();
        VYRN_INFO("vyrn_driver", "in the child");
      }
      std::exit(0);
    }));
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::fflush(stdout);
  dup2(console, STDOUT_FILENO);
  close(console);
  report("fork", fmt::format("{}", fmt::streamed(counts)));
}

}  // namespace

int main(int argc, char** argv) {
  EngineUnderTest engine;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg(argv[i]);
      const auto eq = arg.find('=');
      const std::string_view step = arg.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? "" : arg.substr(eq + 1);
      if (step == "init") {
        report_init(step, vyrn::telemetry::init_from_json(
                              eq == std::string_view::npos ? std::nullopt
                                                           : std::optional<std::string_view>(value)));
      } else if (step == "init-blackhole") {
        const auto json = fmt::format(R"({{"otlp_endpoint": "http://127.0.0.1:{}", "service_name": "{}"}})",
                                      blackhole_port(), value);
        report_init(step, vyrn::telemetry::init_from_json(json));
      } else if (step == "init-race") {
        std::vector<std::optional<vyrn::telemetry::InitFailure>> results(8);
        std::vector<std::thread> threads;
        for (auto& r : results) {
          threads.emplace_back([&r, value] { r = vyrn::telemetry::init_from_json(value); });
        }
        for (auto& t : threads) t.join();
        const auto ok = std::count(results.begin(), results.end(), std::nullopt);
        std::size_t already = 0;
        for (const auto& r : results) {
          if (r && r->message.ends_with("telemetry already initialized")) ++already;
        }
        report(step, fmt::format("{} ok, {} already initialized", ok, already));
      } else if (step == "shutdown") {
        const auto start = std::chrono::steady_clock::now();
        vyrn::telemetry::shutdown();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        report(step, fmt::format("returned after {} ms", ms.count()));
      } else if (step == "claim") {
        report(step, vyrn::tracing::set_global_subscribers({}) ? "ok" : "refused");
      } else if (step == "emit") {
        emit();
        report(step, "ok");
      } else if (step == "engine-build") {
        engine_build(engine, value);
      } else if (step == "engine-run") {
        engine_run(engine);
      } else if (step == "fork") {
        fork_while_emitting(std::stoi(std::string(value)));
      } else if (step == "engine-drop") {
        // Spans close when the last task holding them lets go, which on a runtime thread
        // can be a moment after the blocking call returned; ending the runtime settles it.
        engine.engine.reset();
        engine.runtime.reset();
        report(step, "ok");
      } else {
        report(step, "unknown step");
        return 2;
      }
    }
  } catch (const std::exception& e) {
    report("error", e.what());
    return 1;
  }
  return 0;
}
