#include <vyrn/core/fork.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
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
thread_local unsigned t_section_depth = 0;

}  // namespace

// Every ForkHandlers alive, in the order they were made. The mutex is held from the
// `before` handlers through the fork, so that none comes or goes meanwhile.
struct ForkHandlersList {
  std::mutex mutex;
  ForkHandlers* first = nullptr;
  ForkHandlers* last = nullptr;

  // Never destroyed: handlers of objects with static storage go at exit, in any order.
  static ForkHandlersList& get() noexcept {
    static ForkHandlersList* const instance = new ForkHandlersList;
    return *instance;
  }

  void add(ForkHandlers& h) noexcept {
    std::lock_guard lock(mutex);
    h.previous_ = last;
    (last != nullptr ? last->next_ : first) = &h;
    last = &h;
  }

  void remove(ForkHandlers& h) noexcept {
    std::lock_guard lock(mutex);
    (h.previous_ != nullptr ? h.previous_->next_ : first) = h.next_;
    (h.next_ != nullptr ? h.next_->previous_ : last) = h.previous_;
  }

  void before() noexcept {
    mutex.lock();
    for (ForkHandlers* h = first; h != nullptr; h = h->next_) {
      if (h->before_ != nullptr) h->before_(h->state_);
    }
  }

  // Newest first, as the locks taken in `before` are let go.
  void in_parent() noexcept {
    for (ForkHandlers* h = last; h != nullptr; h = h->previous_) {
      if (h->in_parent_ != nullptr) h->in_parent_(h->state_);
    }
    mutex.unlock();
  }

  void in_child() noexcept {
    renew_mutex_in_child(&mutex);
    for (ForkHandlers* h = first; h != nullptr; h = h->next_) {
      if (h->in_child_ != nullptr) h->in_child_(h->state_);
    }
  }
};

namespace {

// The gate first: the `before` handlers may take locks that a thread in a section would
// wait for, and run once no section is open; in the parent the gate opens last.
void before_fork() noexcept {
  SectionGate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.forking;
  g.ended.wait(lock, [&g] { return g.open == 0; });
  // Held through the fork; the parent and child handlers let it go.
  (void)lock.release();
  ForkHandlersList::get().before();
}

void after_fork_in_parent() noexcept {
  ForkHandlersList::get().in_parent();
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
  ForkHandlersList::get().in_child();
}

// Registered when the code is loaded, before anything can make a stamp, open a section
// or make handlers. The gate and the list are built first, so that the handlers never
// race their construction.
const int g_registered = (gate(), ForkHandlersList::get(),
                          pthread_atfork(&before_fork, &after_fork_in_parent,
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
  if (t_section_depth++ > 0) return;
  SectionGate& g = gate();
  std::unique_lock lock(g.mutex);
  g.done.wait(lock, [&g] { return g.forking == 0; });
  ++g.open;
}

NoForkSection::~NoForkSection() {
  if (--t_section_depth > 0) return;
  SectionGate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.open == 0) g.ended.notify_all();
}

ForkHandlers::ForkHandlers(void* state, Handler before, Handler in_parent,
                           Handler in_child) noexcept
    : state_(state), before_(before), in_parent_(in_parent), in_child_(in_child) {
  (void)g_registered;
  ForkHandlersList::get().add(*this);
}

ForkHandlers::~ForkHandlers() { ForkHandlersList::get().remove(*this); }

void end_openssl_thread() noexcept {
  NoForkSection section;
  OPENSSL_thread_stop();
}

void renew_mutex_in_child(void* mutex) noexcept { new (mutex) std::mutex; }

}  // namespace vyrn
