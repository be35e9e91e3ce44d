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
// its own for the whole process (SQLite's memory and file-lock tables), which a child
// would find held by a thread it does not have. fork() waits, in a pthread_atfork prepare
// handler, until every section open on another thread has ended. Once a fork waits, a
// section that begins waits until the fork is done (in the parent and the child alike),
// so a fork costs at most the longest section open when it began, however busy the
// threads that open sections are. A section opened inside another on the same thread
// does not wait: the fork already waits for the outer one.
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

}  // namespace vyrn
