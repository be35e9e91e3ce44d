#pragma once
// One object for the whole process, made on first use without a lock: threads that find
// none each make one, and the first to put its own in place wins. A lock held while the
// object is made (a function's static, a mutex) would reach a child forked meanwhile held
// by a thread the child does not have.

#include <atomic>
#include <memory>
#include <type_traits>

namespace vyrn {

template <class T>
struct Published {
  T* value;   // what the slot holds now
  bool ours;  // whether that is the caller's object
};

// Puts `made` into `slot` if the slot still holds `expected`; the slot then owns it, and
// nothing here ever frees it. Otherwise another thread's object got there first: `made` is
// destroyed and the value is the other one.
template <class T>
Published<T> publish_or_drop(std::atomic<T*>& slot, std::type_identity_t<T>* expected,
                             std::unique_ptr<T> made) {
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return {made.release(), true};
  }
  return {expected, false};
}

}  // namespace vyrn
