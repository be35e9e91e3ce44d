#include <vyrn/core/fork.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <pthread.h>

namespace vyrn {
namespace {

// How many fork()s lie between the process that loaded this code and this one.
std::atomic<unsigned long> g_generation{0};

// The sections open now, and the forks that wait for them. Once a fork waits, no section
// opens until the fork is done: the fork waits only for the sections open when it began,
// however busy the threads that open them are. The prepare handler waits until no
// section is open and then keeps the mutex through the fork; the parent handler lets the
// held-back sections go, and in the child only the forking thread exists.
struct SectionGate {
  std::mutex mutex;
  std::condition_variable ended;  // the last open section ended
  std::condition_variable done;   // no fork waits any longer
  unsigned long open = 0;
  unsigned long forking = 0;
};

// Never destroyed: sections and forks may come while the process exits.
SectionGate& gate() noexcept {
  static SectionGate* const instance = new SectionGate;
  return *instance;
}

// How deep the calling thread is in sections: only the outermost one counts at the gate.
// A nested one must not wait for a fork, which waits for its outer one.
thread_local unsigned t_depth = 0;

void before_fork() noexcept {
  SectionGate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.forking;
  g.ended.wait(lock, [&g] { return g.open == 0; });
  // Held through the fork; the parent and child handlers let it go.
  (void)lock.release();
}

void after_fork_in_parent() noexcept {
  SectionGate& g = gate();
  const bool last = --g.forking == 0;
  g.mutex.unlock();
  if (last) g.done.notify_all();
}

void after_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  // Only this thread exists here: the gate starts afresh (its mutex, still held, and
  // whatever its condition variable knew of waiters belong to the parent's threads).
  new (&gate()) SectionGate;
}

// Registered when the code is loaded, before anything can make a stamp or open a
// section. The gate is built first, so that the handlers never race its construction.
const int g_registered = (gate(), pthread_atfork(&before_fork, &after_fork_in_parent,
                                                  &after_fork_in_child));

}  // namespace

ProcessStamp::ProcessStamp() noexcept
    : generation_(g_generation.load(std::memory_order_relaxed)) {
  (void)g_registered;
}

bool ProcessStamp::inherited() const noexcept {
  return generation_ != g_generation.load(std::memory_order_relaxed);
}

NoForkSection::NoForkSection() noexcept {
  (void)g_registered;
  if (t_depth++ > 0) return;
  SectionGate& g = gate();
  std::unique_lock lock(g.mutex);
  g.done.wait(lock, [&g] { return g.forking == 0; });
  ++g.open;
}

NoForkSection::~NoForkSection() {
  if (--t_depth > 0) return;
  SectionGate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.open == 0) g.ended.notify_all();
}

}  // namespace vyrn
