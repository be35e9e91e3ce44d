// NoForkSection and fork(): which sections a fork waits for, and which wait for it; and
// what a child finds of the state the whole process shares.

#include <vyrn/core/fork.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/core/uuid.hpp>

#include "forked_child.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vyrn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Forks and returns how long fork() took in the parent. The child opens a section of its
// own (its gate starts afresh) and leaves; a child that hangs ends by SIGALRM.
Clock::duration timed_fork() {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    { NoForkSection in_child; }
    _exit(0);
  }
  const auto took = Clock::now() - start;
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not open a section (status " << status << ")";
  return took;
}

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Threads that open one section after another without a pause never leave the count of
// open sections at 0: a fork that waited for that would starve for as long as they run.
// Once a fork waits, no new section opens, so it waits for the sections then open only.
TEST(NoForkSection, AForkIsNotStarvedBySectionsWithoutPause) {
  constexpr auto kSection = milliseconds(20);
  constexpr int kThreads = 4;
  // The threads stop by themselves after this time, so that a starved fork ends.
  constexpr auto kGiveUp = std::chrono::seconds(5);
  std::atomic<bool> stop{false};
  std::latch working(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::this_thread::sleep_for(kSection * i / kThreads);  // staggered
      bool first = true;
      const auto until = Clock::now() + kGiveUp;
      while (!stop && Clock::now() < until) {
        NoForkSection section;
        if (std::exchange(first, false)) working.count_down();
        std::this_thread::sleep_for(kSection);
      }
    });
  }
  working.wait();
  const auto took = timed_fork();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_LT(took, kSection + milliseconds(1000)) << "fork() took " << ms(took) << " ms";
}

// A section that begins while a fork waits opens once the fork is done, not before; a
// section nested in one that is open does not wait (the fork waits for the outer one).
TEST(NoForkSection, ASectionThatBeginsWhileAForkWaitsOpensAfterTheFork) {
  constexpr auto kHeld = milliseconds(300);
  // How long after the fork began the late sections begin: ample for the fork to be
  // waiting by then.
  constexpr auto kLate = milliseconds(50);
  std::latch opened(3);
  std::atomic<bool> forking{false};
  Clock::time_point held_until, late_opened, inner_opened;
  auto wait_for_fork = [&] {
    while (!forking) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(kLate);
  };
  std::thread holder([&] {
    NoForkSection section;
    opened.count_down();
    std::this_thread::sleep_for(kHeld);
    held_until = Clock::now();
  });
  std::thread late([&] {
    opened.count_down();
    wait_for_fork();
    NoForkSection section;
    late_opened = Clock::now();
  });
  std::promise<void> nested_done;
  std::thread nesting([&] {
    NoForkSection outer;  // open before the fork begins: the fork waits for it
    opened.count_down();
    wait_for_fork();
    {
      NoForkSection inner;
      inner_opened = Clock::now();
    }
    nested_done.set_value();
  });
  opened.wait();
  forking = true;
  // A nested section that waited for the fork would wait for ever (the fork waits for
  // its outer section): give up after a while and report instead of hanging.
  auto forked = std::async(std::launch::async, timed_fork);
  if (nested_done.get_future().wait_for(std::chrono::seconds(10)) !=
      std::future_status::ready) {
    ADD_FAILURE() << "a nested section waited for the fork, which waits for its outer one";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const auto took = forked.get();
  holder.join();
  late.join();
  nesting.join();
  EXPECT_TRUE(late_opened >= held_until) << "a section opened while the fork waited, "
                                     << ms(held_until - late_opened) << " ms early";
  EXPECT_TRUE(inner_opened < held_until) << "the nested section waited for the fork";
  EXPECT_LT(took, kHeld + milliseconds(1000)) << "fork() took " << ms(took) << " ms";
}

// Threads that make ids, log and open spans without pause while the main thread forks:
// whatever lock of the whole process one of them holds at that moment (the id generator,
// the subscriber's), a child must find it free. Each child makes an id, opens a span and
// logs in it within 2 s; its id comes after every id made before the fork.
TEST(ForkedChild, FindsTheLocksOfTheWholeProcessFree) {
  constexpr int kForks = 200;
  constexpr int kThreads = 4;
  using tracing::Level;
  auto capture = std::make_shared<tracing::CapturingSubscriber>(Level::Debug);
  tracing::ScopedSubscriber scoped(capture);
  std::atomic<bool> stop{false};
  std::latch working(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      working.count_down();
      for (unsigned n = 0; !stop; ++n) {
        const Uuid id = new_memory_id();
        // AddressSanitizer's allocator (GCC 12) is copied into a child as it is, locks
        // and all: under it the threads allocate nothing while the forks come.
#ifndef __SANITIZE_ADDRESS__
        auto span = VYRN_SPAN(Level::Debug, "vyrn_core::fork_test", "busy", {"thread", i});
        auto entered = span.enter();
        VYRN_DEBUG("vyrn_core::fork_test", "made an id", {"id", id.to_string()});
        if (n % 512 == 0) capture->clear();  // bounded memory; the clear takes the lock too
#else
        (void)id;
#endif
      }
    });
  }
  working.wait();
  testing::ChildCounts counts;
  for (int i = 0; i < kForks; ++i) {
    const Uuid before = new_memory_id();
    counts.add(testing::in_forked_child([&] {
      const Uuid id = new_memory_id();
      auto span = VYRN_SPAN(Level::Debug, "vyrn_core::fork_test", "child");
      {
        auto entered = span.enter();
        VYRN_DEBUG("vyrn_core::fork_test", "in the child");
      }
      const auto logged = capture->events_with_message("in the child");
      return id > before && logged.size() == 1 && logged[0].span_name == "child";
    }));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts, (testing::ChildCounts{kForks, 0, 0}));
}

// A child and its parent go on making ids from the same state: the child's must neither
// meet the parent's nor come before the ids it inherited. Each round, the parent and the
// child make their first id after the fork at once (within the same millisecond more often
// than not), and the child hands its id over a pipe.
TEST(ForkedChild, MakesIdsOfItsOwn) {
  constexpr int kRounds = 50;
  int met = 0, earlier = 0, lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Uuid before = new_memory_id();
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      alarm(2);
      const Uuid id = new_memory_id();
      _exit(write(fds[1], id.bytes.data(), id.bytes.size()) == 16 ? 0 : 1);
    }
    const Uuid in_parent = new_memory_id();
    close(fds[1]);
    Uuid in_child;
    const bool got = read(fds[0], in_child.bytes.data(), in_child.bytes.size()) == 16;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!got) {
      ++lost;
      continue;
    }
    met += in_child == in_parent;
    earlier += !(in_child > before);
  }
  EXPECT_EQ(lost, 0) << "children that sent no id";
  EXPECT_EQ(met, 0) << "of " << kRounds << " children made the id their parent made";
  EXPECT_EQ(earlier, 0) << "of " << kRounds << " children made an id before an inherited one";
}

// A thread that makes the shared runtime while another forks: the child still gets a
// shared runtime of its own, and it works. Each round forks a child of the test, where the
// shared runtime is inherited; there one thread asks for it (and so makes one) while the
// main thread forks a grandchild a little later each round, across the time it takes to
// make one. The grandchild runs a task on its own shared runtime within 2 s.
TEST(ForkedChild, GetsASharedRuntimeOfItsOwn) {
  VYRN_SKIP_WHERE_A_CHILD_STARTS_THREADS();
  constexpr int kRounds = 100;
  auto value = []() -> awaitable<int> { co_return 1; };
  testing::ChildCounts counts;
  for (int i = 0; i < kRounds; ++i) {
    counts.add(testing::in_forked_child(
        [&] {
          std::thread first([] { (void)Runtime::shared(); });
          std::this_thread::sleep_for(std::chrono::microseconds(5 * i));
          const auto grandchild = testing::in_forked_child(
              [&] { return Runtime::shared().block_on(value()) == 1; });
          first.join();
          return grandchild == testing::ChildEnd::ok;
        },
        5));
  }
  EXPECT_EQ(counts, (testing::ChildCounts{kRounds, 0, 0}));
}

}  // namespace
}  // namespace vyrn
