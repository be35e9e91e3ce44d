#include <vyrn/core/runtime.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <vyrn/core/error.hpp>

namespace vyrn {
namespace {

namespace asio = boost::asio;
using tracing::CapturingSubscriber;
using tracing::ScopedSubscriber;
using tracing::Span;

class RuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<CapturingSubscriber> capture = std::make_shared<CapturingSubscriber>();
  ScopedSubscriber scoped{capture};
};

// Lets other handlers run; the coroutine may resume on another worker.
awaitable<void> yield() { co_await asio::post(asio::use_awaitable); }

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::ptrdiff_t position(const std::vector<std::string>& log, const std::string& entry) {
  auto it = std::find(log.begin(), log.end(), entry);
  return it == log.end() ? -1 : it - log.begin();
}

// ---------------------------------------------------------------------------------------
// The current span across threads

TEST_F(RuntimeTest, SpanFollowsTheCoroutineWhenItResumesOnAnotherThread) {
  asio::io_context io;
  auto ex = make_operation_executor(io.get_executor(), SpanStart::Root);
  asio::steady_timer gate(ex, std::chrono::hours(1));
  bool waiting = false;
  bool finished = false;
  std::uint64_t span_id = 0;
  std::uint64_t current_after_resume = 0;
  std::thread::id first_thread, second_thread;

  asio::co_spawn(
      ex,
      [&]() -> awaitable<void> {
        auto span = VYRN_INFO_SPAN("vyrn_test", "op");
        auto entered = span.enter();
        span_id = span.id();
        first_thread = std::this_thread::get_id();
        VYRN_INFO("vyrn_test", "before the hop");
        waiting = true;
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        second_thread = std::this_thread::get_id();
        current_after_resume = Span::current().id();
        VYRN_INFO("vyrn_test", "after the hop");
      },
      [&](std::exception_ptr e) { finished = (e == nullptr); });

  // Both threads stay alive to the end, so their ids cannot be reused.
  std::uint64_t left_behind = 1;
  std::promise<void> first_ran, second_ran;
  std::thread first([&] {
    while (!waiting) io.run_one();
    left_behind = Span::current().id();  // the task's span must not stay on this thread
    first_ran.set_value();
    second_ran.get_future().wait();
  });
  first_ran.get_future().wait();
  std::thread second([&] {
    gate.cancel();
    io.run();
    second_ran.set_value();
  });
  second.join();
  first.join();

  ASSERT_TRUE(finished);
  EXPECT_NE(first_thread, second_thread);
  EXPECT_NE(span_id, 0u);
  EXPECT_EQ(current_after_resume, span_id);
  EXPECT_EQ(left_behind, 0u);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_id, span_id);
  EXPECT_EQ(events[1].span_id, span_id);
  EXPECT_EQ(events[1].thread, second_thread);
  EXPECT_TRUE(Span::current().is_disabled());
}

awaitable<void> hop_many_times(int index, std::atomic<int>& mismatches) {
  auto span = VYRN_INFO_SPAN("vyrn_test", "task", {"index", index});
  auto entered = span.enter();
  for (int i = 0; i < 100; ++i) {
    co_await yield();
    if (i % 10 == 0) co_await sleep_for(std::chrono::milliseconds(0));
    if (Span::current().id() != span.id()) ++mismatches;
  }
  VYRN_INFO("vyrn_test", "task done", {"index", index});
}

TEST_F(RuntimeTest, ConcurrentTasksKeepTheirOwnSpansOnSharedWorkers) {
  Runtime runtime(4);
  constexpr int kTasks = 16;
  std::atomic<int> mismatches{0};
  std::latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn(hop_many_times(i, mismatches),
                  [&](Outcome<void> outcome) {
                    EXPECT_TRUE(outcome.ok());
                    done.count_down();
                  });
  }
  done.wait();
  EXPECT_EQ(mismatches.load(), 0);
  const auto spans = capture->spans();
  const auto events = capture->events_with_message("task done");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kTasks));
  for (const auto& event : events) {
    auto span = std::find_if(spans.begin(), spans.end(),
                             [&](const auto& s) { return s.id == event.span_id; });
    ASSERT_NE(span, spans.end());
    EXPECT_EQ(span->field("index"), event.field("index"));
  }
}

// ---------------------------------------------------------------------------------------
// The join

// A branch: logs its start, takes `steps` suspensions, logs its finish, then fails with
// `failure` or returns `value`.
awaitable<int> branch(std::vector<std::string>& log, std::string name, int steps,
                      std::optional<Error> failure, int value) {
  log.push_back(name + ":start");
  for (int i = 0; i < steps; ++i) co_await yield();
  log.push_back(name + ":finish");
  if (failure) throw *failure;
  co_return value;
}

TEST_F(RuntimeTest, JoinRunsBothBranchesToCompletionAndReportsTheFirstFailureInOrder) {
  struct Case {
    const char* name;
    int a_steps;
    std::optional<Error> a_failure;
    int b_steps;
    std::optional<Error> b_failure;
    std::optional<std::string> expected_error;
  };
  const Case cases[] = {
      {"both succeed", 2, std::nullopt, 3, std::nullopt, std::nullopt},
      {"first fails early", 0, Error::embedding("a"), 4, std::nullopt, "Embedding error: a"},
      {"second fails early", 4, std::nullopt, 0, Error::vector_store("b"), "Vector store error: b"},
      // The second fails first in time; the first is still the one reported.
      {"both fail", 4, Error::embedding("a"), 0, Error::vector_store("b"), "Embedding error: a"},
  };
  Runtime runtime(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::optional<std::string> error;
    std::tuple<int, int> values{};
    try {
      values = runtime.block_on(join(branch(log, "a", c.a_steps, c.a_failure, 1),
                                     branch(log, "b", c.b_steps, c.b_failure, 2)));
    } catch (const Error& e) {
      error = e.to_string();
    }
    EXPECT_EQ(error, c.expected_error);
    if (!c.expected_error) {
      EXPECT_EQ(values, std::make_tuple(1, 2));
    }
    // Both ran to their end, interleaved: the second started before the first finished
    // whenever the first had anything to wait for.
    EXPECT_GE(position(log, "a:finish"), 0);
    EXPECT_GE(position(log, "b:finish"), 0);
    if (c.a_steps > 0) {
      EXPECT_LT(position(log, "b:start"), position(log, "a:finish"));
    }
  }
}

TEST_F(RuntimeTest, JoinSettledHandsBackBothOutcomes) {
  Runtime runtime(2);
  std::vector<std::string> log;
  auto [first, second] = runtime.block_on(
      join_settled(branch(log, "a", 1, Error::not_found("memory x"), 0),
                   [&]() -> awaitable<void> { co_await yield(); }()));
  ASSERT_FALSE(first.ok());
  try {
    first.value();
    ADD_FAILURE() << "value() must rethrow";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  }
  EXPECT_EQ(describe_exception(first.error()), "Not found: memory x");
  EXPECT_TRUE(second.ok());

  auto [unit, number] = runtime.block_on(
      join([]() -> awaitable<void> { co_return; }(), []() -> awaitable<int> { co_return 7; }()));
  EXPECT_EQ(unit, std::monostate{});
  EXPECT_EQ(number, 7);
}

awaitable<void> child_span_branch() {
  auto child = VYRN_INFO_SPAN("vyrn_test", "a_child");
  auto entered = child.enter();
  co_await yield();
  co_await yield();
  VYRN_INFO("vyrn_test", "a");
}

awaitable<void> plain_branch() {
  co_await yield();
  VYRN_INFO("vyrn_test", "b");
  co_await yield();
}

awaitable<void> operation_with_join() {
  auto span = VYRN_INFO_SPAN("vyrn_store::search", "search");
  auto entered = span.enter();
  co_await join(child_span_branch(), plain_branch());
  VYRN_INFO("vyrn_test", "after");
}

TEST_F(RuntimeTest, BranchesRunInTheCallersSpanWithoutLeakingIntoEachOther) {
  Runtime runtime(2);
  runtime.block_on(operation_with_join());
  const auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].name, "a_child");
  EXPECT_EQ(spans[1].parent_id, spans[0].id);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.span_name, e.message == "a" ? "a_child" : "search") << e.message;
  }
}

// ---------------------------------------------------------------------------------------
// Cancellation

struct CancelProbe {
  std::atomic<bool> waiting{false};
  std::atomic<bool> emitted_on_strand{false};
  const asio::strand<Executor>* strand = nullptr;  // the waiting operation's strand
};

// An operation that ends only when cancelled; records on which strand the signal arrived.
awaitable<void> wait_for_cancellation(CancelProbe& probe) {
  const auto ex = co_await asio::this_coro::executor;  // keeps the strand alive meanwhile
  probe.strand = ex.target<TracedExecutor>()->inner().target<asio::strand<Executor>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [&probe](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        slot.assign([&probe, held](asio::cancellation_type) {
          if (!*held) return;
          probe.emitted_on_strand = probe.strand->running_in_this_thread();
          Handler h = std::move(**held);
          held->reset();
          auto where = asio::get_associated_executor(h);
          asio::post(where, [h = std::move(h)]() mutable {
            std::move(h)(asio::error::operation_aborted);
          });
        });
        probe.waiting = true;
      },
      asio::use_awaitable);
}

// How an operation ended, judged on the thread that ends it ("aborted" for a cancellation).
// Exceptions are looked at there and not handed across: their reference counts live in
// the uninstrumented C++ runtime, which TSan cannot follow.
std::string describe(const Outcome<void>& outcome) {
  if (outcome.ok()) return "ok";
  try {
    std::rethrow_exception(outcome.error());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return "aborted";
  } catch (...) {
  }
  return describe_exception(outcome.error());
}

TEST_F(RuntimeTest, CancellationReachesTheOperationThroughItsSlotOnItsStrand) {
  Runtime runtime(4);
  CancelProbe probe;
  std::promise<std::string> ended;
  auto handle = runtime.spawn(wait_for_cancellation(probe),
                              [&](Outcome<void> o) { ended.set_value(describe(o)); });
  while (!probe.waiting) std::this_thread::yield();
  handle.cancel();
  EXPECT_EQ(ended.get_future().get(), "aborted");
  EXPECT_TRUE(probe.emitted_on_strand);
  handle.cancel();  // after the end: no effect
  CancelHandle().cancel();
}

awaitable<void> long_branch(std::vector<std::string>& log, std::string name) {
  try {
    co_await sleep_for(std::chrono::hours(1));
  } catch (const boost::system::system_error&) {
    log.push_back(name + ":aborted");
    throw;
  }
}

TEST_F(RuntimeTest, CancellingAnOperationReachesBothBranchesOfItsJoin) {
  Runtime runtime(2);
  std::vector<std::string> log;
  std::promise<std::string> ended;
  auto handle = runtime.spawn(
      [](std::vector<std::string>& l) -> awaitable<void> {
        co_await join(long_branch(l, "a"), long_branch(l, "b"));
      }(log),
      [&](Outcome<void> o) { ended.set_value(describe(o)); });
  // Cancel repeatedly until it lands: the first request may arrive before both wait.
  auto future = ended.get_future();
  while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    handle.cancel();
  }
  EXPECT_EQ(future.get(), "aborted");
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"a:aborted", "b:aborted"}));
}

// ---------------------------------------------------------------------------------------
// Detached tasks

awaitable<void> failing_task(int how) {
  co_await yield();
  switch (how) {
    case 0: throw Error::vector_store("gone");
    case 1: throw std::runtime_error("plain");
    case 2: throw 7;
    default: co_return;
  }
}

TEST_F(RuntimeTest, DetachedTaskFailuresBecomeErrorEvents) {
  Runtime runtime(2);
  for (int how = 0; how < 4; ++how) runtime.spawn_detached(failing_task(how), "rehearsal");
  ASSERT_TRUE(capture->wait_until([](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
             return e.message == "detached task failed";
           }) == 3;
  }));
  std::multiset<std::string> errors;
  for (const auto& e : capture->events_with_message("detached task failed")) {
    EXPECT_EQ(e.level, tracing::Level::Error);
    EXPECT_EQ(e.target, "vyrn_core::runtime");
    EXPECT_EQ(e.field("task"), "rehearsal");
    errors.insert(e.field("error").value_or("?"));
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"Vector store error: gone", "plain",
                                                "unknown exception"}));
}

awaitable<void> spawn_from_inside_a_span() {
  auto span = VYRN_INFO_SPAN("vyrn_store::search", "search");
  auto entered = span.enter();
  spawn_detached(co_await asio::this_coro::executor,
                 []() -> awaitable<void> {
                   VYRN_WARN("vyrn_store::rehearsal", "detached work");
                   co_return;
                 }(),
                 "rehearsal");
  co_return;
}

TEST_F(RuntimeTest, DetachedTaskStartsOutsideTheSpawningSpan) {
  Runtime runtime(2);
  runtime.block_on(spawn_from_inside_a_span());
  ASSERT_TRUE(capture->wait_until(
      [](const auto& events) { return !events.empty(); }));
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].span_id, 0u);
}

// ---------------------------------------------------------------------------------------
// Blocking entry, shutdown, the shared runtime

TEST_F(RuntimeTest, BlockOnReturnsTheValueOrRethrowsTheErrorOnTheCaller) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> {
              co_await yield();
              co_return 42;
            }()),
            42);
  try {
    runtime.block_on([]() -> awaitable<void> {
      co_await yield();
      throw Error::config("search requires at least one of user_id, agent_id, or run_id");
    }());
    ADD_FAILURE() << "expected an Error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Config);
    EXPECT_EQ(e.message(), "search requires at least one of user_id, agent_id, or run_id");
  }
  // The caller's span is the operation's starting span.
  auto span = VYRN_INFO_SPAN("vyrn_test", "caller");
  auto entered = span.enter();
  EXPECT_EQ(runtime.block_on([]() -> awaitable<std::uint64_t> { co_return Span::current().id(); }()),
            span.id());
}

TEST_F(RuntimeTest, BlockOnHereRunsOnTheCallerAndLeavesSpawnedWorkToTheWorkers) {
  Runtime runtime(2);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> detached_thread;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto [body_thread, after_timer] = runtime.block_on_here(
      [](std::promise<std::thread::id>& detached,
         std::shared_future<void> gate) -> awaitable<std::pair<std::thread::id, std::thread::id>> {
        const auto first = std::this_thread::get_id();
        EXPECT_TRUE(Runtime::on_runtime_thread());
        // A detached task outlives the call: it must run on the runtime's pool, not on
        // the caller's context, which ends with the call.
        spawn_detached(co_await asio::this_coro::executor,
                       [](std::promise<std::thread::id>& d,
                          std::shared_future<void> g) -> awaitable<void> {
                         g.wait();
                         d.set_value(std::this_thread::get_id());
                         co_return;
                       }(detached, gate),
                       "test");
        co_await sleep_for(std::chrono::milliseconds(5));
        co_return std::pair{first, std::this_thread::get_id()};
      }(detached_thread, released));
  EXPECT_EQ(body_thread, caller);
  EXPECT_EQ(after_timer, caller);
  EXPECT_FALSE(Runtime::on_runtime_thread());
  // The pool of an executor seen inside a driven operation is the runtime's.
  release.set_value();
  EXPECT_NE(detached_thread.get_future().get(), caller);
  EXPECT_THROW(runtime.block_on_here([]() -> awaitable<void> {
                 throw Error::not_found("memory x");
                 co_return;
               }()),
               Error);
}

TEST_F(RuntimeTest, BlockOnHereChecksOnlyWhileItWaitsAndCancelsWhenTheCheckSaysSo) {
  using std::chrono::milliseconds;
  Runtime runtime(2);
  int calls = 0;
  bool stop_at_third = true;
  std::optional<int> nested;
  const WaitCheck check{milliseconds(20), [&] {
                          ++calls;
                          // A check may block on another operation of the same runtime.
                          if (calls == 1) {
                            nested = runtime.block_on_here([]() -> awaitable<int> {
                              co_await sleep_for(milliseconds(30));
                              co_return 7;
                            }());
                          }
                          return stop_at_third && calls == 3;
                        }};
  // Ends without waiting a whole period: no check.
  EXPECT_EQ(runtime.block_on_here([]() -> awaitable<int> { co_return 5; }(), check), 5);
  EXPECT_EQ(calls, 0);

  // Waits for good: cancelled at the third check, as a spawned operation's handle would.
  const auto start = std::chrono::steady_clock::now();
  try {
    runtime.block_on_here(sleep_for(std::chrono::hours(1)), check);
    ADD_FAILURE() << "the operation was not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(nested, 7);

  // A check that lets it go on: the operation ends with its own value.
  calls = 0;
  stop_at_third = false;
  EXPECT_EQ(runtime.block_on_here(
                []() -> awaitable<int> {
                  co_await sleep_for(milliseconds(150));
                  co_return 9;
                }(),
                check),
            9);
  EXPECT_GE(calls, 3);
}

// An operation whose span another thread lets go of a moment after the operation ended,
// as a store's connection thread may.
awaitable<int> span_held_elsewhere(std::vector<std::thread>& threads) {
  auto span = VYRN_INFO_SPAN("vyrn_test", "op");
  auto entered = span.enter();
  threads.emplace_back([held = Span::current()]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = Span();
  });
  co_return 7;
}

TEST_F(RuntimeTest, AnOperationEndsForItsCallerOnlyOnceItsSpansAreClosed) {
  Runtime runtime(2);
  std::vector<std::thread> threads;
  auto closed = [&] {
    const auto spans = capture->spans();
    const bool all = spans.size() == 1 && spans[0].closed;
    capture->clear();
    return all;
  };
  EXPECT_EQ(runtime.block_on(span_held_elsewhere(threads)), 7);
  EXPECT_TRUE(closed()) << "block_on";
  EXPECT_EQ(runtime.block_on_here(span_held_elsewhere(threads)), 7);
  EXPECT_TRUE(closed()) << "block_on_here";
  std::promise<bool> closed_at_done;
  runtime.spawn(span_held_elsewhere(threads), [&](Outcome<int>) { closed_at_done.set_value(closed()); });
  EXPECT_TRUE(closed_at_done.get_future().get()) << "spawn";
  for (auto& t : threads) t.join();
}

TEST_F(RuntimeTest, BlockingIsRefusedOnThreadsThatRunRuntimeWork) {
  Runtime runtime(2);
  Runtime other(1);
  EXPECT_FALSE(Runtime::on_runtime_thread());
  // From inside an operation of a runtime (even to wait on another runtime).
  EXPECT_THROW(runtime.block_on([](Runtime& o) -> awaitable<int> {
                 co_return o.block_on([]() -> awaitable<int> { co_return 1; }());
               }(other)),
               std::logic_error);
  // From a plain handler on a worker thread.
  std::promise<bool> refused;
  asio::post(runtime.executor(), [&] {
    try {
      other.block_on([]() -> awaitable<void> { co_return; }());
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

struct Lifetime {
  std::atomic<bool>& destroyed;
  ~Lifetime() { destroyed = true; }
};

awaitable<void> pending_forever(std::atomic<bool>& started, std::atomic<bool>& destroyed) {
  Lifetime lifetime{destroyed};
  started = true;
  co_await sleep_for(std::chrono::hours(1));
}

TEST_F(RuntimeTest, ShutdownAbandonsPendingWorkAndReleasesWaiters) {
  auto runtime = std::make_unique<Runtime>(2);
  std::atomic<bool> detached_started{false}, detached_destroyed{false};
  std::atomic<bool> blocked_started{false}, blocked_destroyed{false};
  runtime->spawn_detached(pending_forever(detached_started, detached_destroyed), "pending");
  std::promise<std::string> waiter_result;
  std::thread waiter([&] {
    try {
      runtime->block_on(pending_forever(blocked_started, blocked_destroyed));
      waiter_result.set_value("returned");
    } catch (const std::future_error&) {
      waiter_result.set_value("abandoned");
    } catch (...) {
      waiter_result.set_value("other");
    }
  });
  while (!detached_started || !blocked_started) std::this_thread::yield();
  runtime->shutdown();
  EXPECT_TRUE(detached_destroyed);
  EXPECT_TRUE(blocked_destroyed);
  EXPECT_EQ(waiter_result.get_future().get(), "abandoned");
  waiter.join();
  EXPECT_THROW(runtime->block_on([]() -> awaitable<void> { co_return; }()), std::logic_error);
  runtime.reset();  // a second shutdown is harmless
  EXPECT_TRUE(capture->events_with_message("detached task failed").empty());
}

TEST_F(RuntimeTest, AWorkerSurvivesAnExceptionEscapingAHandler) {
  Runtime runtime(1);
  asio::post(runtime.executor(), [] { throw std::runtime_error("escaped"); });
  ASSERT_TRUE(capture->wait_until([](const auto& events) { return !events.empty(); }));
  const auto events = capture->events_with_message("runtime worker caught an exception");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Error);
  EXPECT_EQ(events[0].field("error"), "escaped");
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 5; }()), 5);
}

TEST_F(RuntimeTest, SharedRuntimeIsOneAndRunsSpawnedOperations) {
  Runtime& shared = Runtime::shared();
  EXPECT_EQ(&shared, &Runtime::shared());
  EXPECT_GE(shared.thread_count(), 1u);
  std::promise<std::pair<int, bool>> result;
  shared.spawn(
      []() -> awaitable<int> {
        co_await yield();
        co_return 11;
      }(),
      [&](Outcome<int> o) { result.set_value({o.value(), Runtime::on_runtime_thread()}); });
  EXPECT_EQ(result.get_future().get(), std::make_pair(11, true));
}

// The child of a fork() has none of the runtime's threads: there the runtime refuses
// work and its shut-down returns at once, joining nothing, while runtimes built in the
// child work. The parent's runtime goes on as before.
TEST_F(RuntimeTest, AForkedChildLeavesTheParentsRuntimeAlone) {
  Runtime runtime(2);
  Runtime& shared = Runtime::shared();
  auto value = [](int v) -> awaitable<int> {
    co_await yield();
    co_return v;
  };
  ASSERT_EQ(runtime.block_on(value(1)), 1);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);  // a hang ends the child
    auto refused = [&](auto&& call) {
      try {
        call();
        return false;
      } catch (const std::logic_error&) {
        return true;
      }
    };
    int failed = 0;
    failed |= !runtime.inherited() << 0;
    failed |= !refused([&] { runtime.block_on(value(2)); }) << 1;
    failed |= !refused([&] { runtime.block_on_here(value(2)); }) << 2;
    failed |= !refused([&] { runtime.spawn(value(2), [](Outcome<int>) {}); }) << 3;
    runtime.shutdown();
    // New threads in the child: ThreadSanitizer refuses them after such a fork, and
    // AddressSanitizer's allocator may have been copied locked by a parent worker that was
    // just starting (the child's new threads then wait on that lock for ever).
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    Runtime own(1);
    failed |= (own.block_on_here(value(3)) != 3) << 4;
    Runtime& child_shared = Runtime::shared();
    failed |= (&child_shared == &shared || child_shared.block_on(value(4)) != 4) << 5;
#endif
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
  EXPECT_FALSE(runtime.inherited());
  EXPECT_EQ(runtime.block_on_here(value(5)), 5);
  EXPECT_EQ(&Runtime::shared(), &shared);
}

// A check that forks (a signal handler calling fork()): the child holds a copy of the wait,
// but the workers that would end the operation stay in the parent. The child leaves the
// wait at once, refused as an inherited runtime refuses work, without another check and
// without running anything of the operation; the parent's wait goes on to its value.
TEST_F(RuntimeTest, AWaitThatFindsItselfInAForkedChildEndsThere) {
  using std::chrono::milliseconds;
  Runtime runtime(2);
  pid_t pid = -1;
  int checks = 0;
  std::chrono::steady_clock::time_point forked_at;
  const WaitCheck check{milliseconds(10), [&] {
                          if (++checks == 3) {
                            pid = fork();
                            if (pid == 0) alarm(20);  // a hang ends the child
                            forked_at = std::chrono::steady_clock::now();
                          }
                          return false;
                        }};
  // The operation waits for the pool (as for a reply that a worker reads).
  auto on_the_pool = []() -> awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(home_pool(ex), sleep_for(milliseconds(300)), asio::use_awaitable);
    co_return 7;
  };
  std::optional<int> value;
  std::string refusal;
  try {
    value = runtime.block_on_here(on_the_pool(), check);
  } catch (const std::logic_error& e) {
    refusal = e.what();
  }
  if (pid == 0) {
    int failed = 0;
    failed |= (refusal.find("forked") == std::string::npos) << 0;
    failed |= (std::chrono::steady_clock::now() - forked_at > milliseconds(500)) << 1;
    failed |= (checks != 3) << 2;
    _exit(failed);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(value, 7) << refusal;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
}

// A child forked inside a wait check leaves as programs do: exit() (which runs the
// thread-local and static destructors) or the end of its only thread. The wait it found
// itself in, and any wait around it, belong to the parent's threads: the operation's timer
// still pends on the thread's own context, and its end refers to frames that are gone.
// Nothing of it may be destroyed, run or locked on the way out.
TEST_F(RuntimeTest, AChildForkedInAWaitCheckLeavesCleanlyAsProgramsDo) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool on_a_thread;  // fork from a thread of its own, whose end ends the child
    bool nested;       // fork in the check of a wait inside another wait's check
  };
  const Case cases[] = {
      {"exit()", false, false},
      {"exit() from a nested wait", false, true},
      {"thread end", true, false},
      {"thread end from a nested wait", true, true},
  };
  // Waits on a timer of the operation's own executor: the thread's context holds it.
  auto timed = []() -> awaitable<int> {
    co_await sleep_for(milliseconds(300));
    co_return 7;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own runtime crashes when the only thread of a child forked from
    // a thread other than the main one ends (as a bare fork on such a thread shows).
    if (c.on_a_thread) continue;
#endif
    std::fflush(nullptr);  // nothing buffered is written twice by the child's exit
    Runtime runtime(2);
    pid_t pid = -1;
    auto forking_check = [&pid] {
      int checks = 0;
      return WaitCheck{milliseconds(10), [&pid, checks]() mutable {
                         if (++checks == 3) {
                           pid = fork();
                           if (pid == 0) alarm(10);  // a hang ends the child
                         }
                         return false;
                       }};
    };
    // The outer wait's check, in the nested case, blocks on a wait whose check forks.
    int outer_checks = 0;
    const WaitCheck outer = c.nested ? WaitCheck{milliseconds(10),
                                                 [&] {
                                                   if (++outer_checks == 2) {
                                                     try {
                                                       runtime.block_on_here(timed(),
                                                                             forking_check());
                                                     } catch (const std::logic_error&) {
                                                     }
                                                   }
                                                   return false;
                                                 }}
                                     : forking_check();
    auto run = [&] {
      std::string refusal;
      try {
        runtime.block_on_here(timed(), outer);
      } catch (const std::logic_error& e) {
        refusal = e.what();
      }
      if (pid == 0) {
        if (refusal.find("forked") == std::string::npos) std::_Exit(3);
        if (!c.on_a_thread) std::exit(0);
      }
    };
    if (c.on_a_thread) {
      std::thread(run).join();  // in the child, the thread's end is the process's end
    } else {
      run();
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "child exited with " + std::to_string(WEXITSTATUS(status))
                              : "child ended by signal " + std::to_string(WTERMSIG(status)));
  }
}

}  // namespace
}  // namespace vyrn
