#pragma once
// Runs a check in a forked child and tells how the child ended. The child arms an alarm
// first, so a child that waits for ever (on a lock that a thread of its parent held at the
// moment of the fork) ends by SIGALRM and is counted as hung.
//
// A test binary that forks links forked_child.cpp beside this (vyrn_tests(... FORKS)),
// which keeps LeakSanitizer from checking its children.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>

// Skips a test (GoogleTest) whose child starts threads: after a fork of a threaded
// process, the runtimes of AddressSanitizer and ThreadSanitizer cannot follow them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VYRN_SKIP_WHERE_A_CHILD_STARTS_THREADS()                                         \
  GTEST_SKIP() << "the child starts threads of its own: the sanitizers' runtimes cannot " \
                  "follow them after a fork of a threaded process"
#else
#define VYRN_SKIP_WHERE_A_CHILD_STARTS_THREADS() static_cast<void>(0)
#endif

namespace vyrn::testing {

enum class ChildEnd { ok, failed, hung };

// Forks; the child runs `check` and leaves with _exit: 0 when it returned true within
// `limit_seconds`. Nothing of the parent's is flushed or torn down in the child, so the
// check must leave by itself if it needs the exit handlers to run.
template <class Check>
ChildEnd in_forked_child(Check&& check, unsigned limit_seconds = 2) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = fork();
  if (pid < 0) return ChildEnd::failed;
  if (pid == 0) {
    alarm(limit_seconds);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return ChildEnd::failed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return ChildEnd::hung;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::ok : ChildEnd::failed;
}

// How a run of children ended.
struct ChildCounts {
  int ok = 0;
  int failed = 0;
  int hung = 0;

  void add(ChildEnd end) { ++(end == ChildEnd::ok ? ok : end == ChildEnd::failed ? failed : hung); }
  friend bool operator==(const ChildCounts&, const ChildCounts&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ChildCounts& c) {
    return out << c.ok << " ok, " << c.failed << " failed, " << c.hung << " hung";
  }
};

}  // namespace vyrn::testing
