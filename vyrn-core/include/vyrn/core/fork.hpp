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

}  // namespace vyrn
