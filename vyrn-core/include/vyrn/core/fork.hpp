#pragma once
// Processes made by fork(). A child holds a copy of its parent's memory but only the
// thread that called fork(): an object that owns threads, or connections that threads
// serve, is a husk there. Such an object carries a ProcessStamp; in a child it refuses
// work and, when released, leaves what it owns as it is (nothing is joined, closed, sent
// or freed), so that the child neither waits for threads that do not exist nor touches
// what it shares with the parent.

namespace vyrn {

class ProcessStamp {
 public:
  ProcessStamp() noexcept;
  // Whether this process was forked, directly or further down, from the one that made
  // the stamp.
  bool inherited() const noexcept;

 private:
  unsigned long generation_;
};

// A stretch of work that fork() must not cut: a call into a library that keeps locks of
// its own for the whole process (SQLite's memory and file-lock tables, OpenSSL's caches),
// which a child would find held by a thread it does not have. fork() waits, in a
// pthread_atfork prepare handler, until every section open on another thread has ended.
// Once a fork waits, a section that begins in the parent waits until the fork is done (a
// child's sections do not wait: there the gate starts afresh), so a fork costs at most the
// longest section open when it began, however busy the threads that open sections are. A
// section opened inside another on the same thread does not wait: the fork already waits
// for the outer one.
//
// A section must end without waiting for anything that the forking thread may hold (the
// Python interpreter lock, a lock of the caller's): keep it to the library call itself.
// fork() must not be called inside one.
class NoForkSection {
 public:
  NoForkSection() noexcept;
  ~NoForkSection();
  NoForkSection(const NoForkSection&) = delete;
  NoForkSection& operator=(const NoForkSection&) = delete;
};

// Frees OpenSSL's state of the calling thread (its error queue, its random generators)
// inside a NoForkSection: the last thing a thread of ours that may have called into
// OpenSSL does (a runtime's worker: TLS, digests). OpenSSL has no fork handlers, and some
// of its locks belong to the whole process: the register of threads, taken when a
// thread's first call makes that state and when the thread's end frees it, and others
// that its calls take (its caches of algorithms, its shared random generator). A child
// forked while a thread of its parent held one waits for ever in its own first call into
// OpenSSL. Our calls into OpenSSL run in sections, and with them the first one, which
// makes the state; without this, the thread's end would free it outside one.
void end_openssl_thread() noexcept;

// What fork() does for one piece of state that the whole process shares and that a new
// engine in a child uses as the parent left it (the id generator, the console, the trace
// subscribers): a child must not find it held, or half changed, by a thread it does not
// have. For as long as this object lives, every fork runs its handlers the way
// pthread_atfork runs its own, once the sections it waits for have ended: `before` in the
// forking thread, then `in_parent` there, or `in_child` on the child's only thread. Any of
// them may be null; each gets `state`.
//
// `before` may take a lock that the other two let go (or make afresh, in the child), so
// that a child finds what it guards whole. Such a lock must be held only briefly and never
// while waiting for something that the forking thread may hold: another lock taken in a
// `before`, a NoForkSection, the Python interpreter lock. State that a child can put right
// by itself needs only `in_child`, and then fork() waits for nothing.
class ForkHandlers {
 public:
  using Handler = void (*)(void* state) noexcept;

  ForkHandlers(void* state, Handler before, Handler in_parent, Handler in_child) noexcept;
  ~ForkHandlers();
  ForkHandlers(const ForkHandlers&) = delete;
  ForkHandlers& operator=(const ForkHandlers&) = delete;

 private:
  friend struct ForkHandlersList;
  void* state_;
  Handler before_;
  Handler in_parent_;
  Handler in_child_;
  ForkHandlers* previous_ = nullptr;
  ForkHandlers* next_ = nullptr;
};

// An `in_child` handler for a std::mutex that guards nothing a thread could leave half
// changed: the child makes it afresh, unlocked, whoever held it in the parent.
void renew_mutex_in_child(void* mutex) noexcept;

}  // namespace vyrn
