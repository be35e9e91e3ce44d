// Leak checks in forked children: linked by every test binary that forks (the CMake
// object library vyrn-forked-child, or vyrn_tests(... FORKS)).
//
// A child forked from a threaded test process holds memory that its parent's threads own:
// their stacks and thread-locals are not there to be scanned, so LeakSanitizer's check at
// the child's exit (exit() runs it, _exit() does not) would count that memory lost. The
// checks are off in every process but the test process itself, which is checked as usual.
// Nothing calls this hook: the sanitizer's runtime looks it up, so it lives in an object
// file linked whole (an archive member that nothing names would be left out), and once per
// binary.

#include <unistd.h>

namespace {
const pid_t g_test_process = getpid();
}

extern "C" int __lsan_is_turned_off() { return getpid() != g_test_process; }
