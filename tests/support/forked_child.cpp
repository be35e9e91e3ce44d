// Linked by every test binary that forks (the CMake object library vyrn-forked-child, or
// vyrn_tests(... FORKS)): the signal dispositions its children rely on, and leak checks in
// the children.
//
// A child that hangs ends by SIGALRM, and the test waits for it with waitpid. Both rely on
// dispositions that a process inherits across exec from whoever started the test run: an
// ignored or blocked SIGALRM would leave a hung child hanging, and an ignored SIGCHLD would
// have the kernel reap children before waitpid sees them. The test process sets both to
// their defaults before anything runs.
//
// A child forked from a threaded test process holds memory that its parent's threads own:
// their stacks and thread-locals are not there to be scanned, so LeakSanitizer's check at
// the child's exit (exit() runs it, _exit() does not) would count that memory lost. The
// checks are off in every process but the test process itself, which is checked as usual.
// Nothing calls this hook: the sanitizer's runtime looks it up, so it lives in an object
// file linked whole (an archive member that nothing names would be left out), and once per
// binary.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

namespace {
const pid_t g_test_process = getpid();

[[maybe_unused]] const bool g_signal_defaults = [] {
  sigset_t relied_on;
  sigemptyset(&relied_on);
  for (const int signum : {SIGALRM, SIGCHLD}) {
    std::signal(signum, SIG_DFL);
    sigaddset(&relied_on, signum);
  }
  return sigprocmask(SIG_UNBLOCK, &relied_on, nullptr) == 0;
}();
}  // namespace

extern "C" int __lsan_is_turned_off() { return getpid() != g_test_process; }
